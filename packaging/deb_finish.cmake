# Run by cpack once it has made the Debian packages, before it copies them
# out: finishes each package as Debian's own tools would, and builds it
# again with dpkg-deb.
#
# - Each package carries the lintian overrides of packaging/PACKAGE.lintian-
#   overrides, where there is such a file, each with its reason.
# - A debug package has no /usr/share/doc of its own: as Debian's do, it
#   gets a link to that of the package whose symbols it holds, which it
#   depends on, for the copyright and the changelog.
#
# And it mends two things that CPack 3.25 does wrong once it makes debug
# packages:
# - The md5sums of a debug package name its files by their path in
#   cpack's staging directory instead of their path on the system, so that
#   dpkg --verify cannot check them.
# - Looking for the binaries to take the symbols from, CPack takes every
#   shared object one directory below /usr/lib for a library of the
#   linker's path, and gives the package a postinst and a postrm that only
#   run ldconfig. The modules in /usr/lib/sonvey are private to the
#   program, which loads them by their full path, so those calls would be
#   wrong (and lintian says so); no package of ours has scripts of its own.
#
# A failure here is printed, but cpack carries on and exits 0 with the
# packages as CPack made them; the package tests would then fail.

find_program(SONVEY_DPKG_DEB dpkg-deb)
if(NOT SONVEY_DPKG_DEB)
  message(FATAL_ERROR "The Debian packages need dpkg-deb, from dpkg")
endif()

function(sonvey_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed:\n${output}${errors}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repair/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  sonvey_run(${SONVEY_DPKG_DEB} --raw-extract "${package}" "${tree}")
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(STRINGS "${tree}/DEBIAN/control" package_name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package_name "${package_name}")
  set(overrides "${CMAKE_CURRENT_LIST_DIR}/${package_name}.lintian-overrides")
  if(EXISTS "${overrides}")
    configure_file("${overrides}" "${tree}/usr/share/lintian/overrides/${package_name}" COPYONLY)
  endif()
  if(package_name MATCHES "^(.*)-dbgsym$")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${CMAKE_MATCH_1}" "${tree}/usr/share/doc/${package_name}" SYMBOLIC)
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(file MATCHES "^DEBIAN/" OR IS_SYMLINK "${tree}/${file}")
      continue()
    endif()
    file(MD5 "${tree}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  sonvey_run(${SONVEY_DPKG_DEB} --root-owner-group --build "${tree}" "${package}")
  file(REMOVE_RECURSE "${tree}")
endforeach()

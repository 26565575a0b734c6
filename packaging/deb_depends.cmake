# Read by cpack, through the project configuration file the build writes
# (which sets the SONVEY_DEB_* variables first): works out each Debian
# package's dependencies with dpkg-shlibdeps from the files it carries.
#
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS would do the same, but it also
# takes every shared object one directory below /usr/lib for a library of the
# linker's path and adds ldconfig calls to postinst and postrm. The modules in
# /usr/lib/sonvey are private to the program, which loads them by their full
# path, so those calls would be wrong, and lintian says so.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(SONVEY_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT SONVEY_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "The Debian packages need dpkg-shlibdeps, from dpkg-dev")
endif()

# dpkg-shlibdeps wants a debian/control in its working directory, though it
# reads nothing from it.
file(MAKE_DIRECTORY "${SONVEY_DEB_SCRATCH_DIR}/debian")
file(WRITE "${SONVEY_DEB_SCRATCH_DIR}/debian/control" "")

# The Depends of the libraries that `binaries` link, as dpkg-shlibdeps names them.
function(sonvey_shlib_depends out_var)
  execute_process(COMMAND ${SONVEY_DPKG_SHLIBDEPS} -O ${ARGN}
    WORKING_DIRECTORY "${SONVEY_DEB_SCRATCH_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output MATCHES "(^|\n)shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${ARGN}:\n${errors}${output}")
  endif()
  set(${out_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

sonvey_shlib_depends(program_depends ${SONVEY_DEB_PROGRAM_FILES})
sonvey_shlib_depends(ffmpeg_depends ${SONVEY_DEB_FFMPEG_FILES})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${program_depends}")
# CPack puts sonvey's exact version before these (CMakeLists.txt).
set(CPACK_DEBIAN_FFMPEG_PACKAGE_DEPENDS "${ffmpeg_depends}")

# Run by cpack once the files of the Debian packages are installed in its
# staging directory, before it moves their debugging information into the
# debug packages: takes out of every binary the .comment section, which
# only names the compilers that made its objects, as Debian's dh_strip does.

find_program(SONVEY_OBJCOPY objcopy)
if(NOT SONVEY_OBJCOPY)
  message(FATAL_ERROR "The Debian packages need objcopy, from binutils")
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${SONVEY_OBJCOPY} --remove-section=.comment "${file}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not take .comment out of ${file}:\n${errors}")
  endif()
endforeach()

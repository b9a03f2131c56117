# SPDX-License-Identifier: Apache-2.0
# Run by cpack on the staged tree before it is packed: man pages are shipped
# compressed, as Debian's policy wants (gzip -9n: no name, no time stamp).
file(GLOB_RECURSE _pages "${CPACK_TEMPORARY_DIRECTORY}/usr/share/man/*")
foreach(page IN LISTS _pages)
  if(page MATCHES "\\.[0-9][a-z]*$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endif()
endforeach()

# Writes OUTPUT, the man page SOURCE as plain text for the Windows zip, where
# there is no man: formatted by GROFF for a terminal of 80 columns (UTF-8, no
# escape sequences or overstrikes, no hyphenation), with the version in its
# .TH line set to VERSION and CR LF line ends. Run with cmake -P by
# install_man_page().
include(${CMAKE_CURRENT_LIST_DIR}/versioned_man_page.cmake)
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou -rHY=0 ${versioned}
                OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
file(REMOVE ${versioned})
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed on ${SOURCE} (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")

# Writes OUTPUT, the man page SOURCE as plain text for the Windows zip, where
# there is no man: formatted by GROFF for a terminal of 80 columns (UTF-8, no
# escape sequences or overstrikes, no hyphenation), with CR LF line ends,
# after checking that its .TH line names VERSION. The page is ASCII, with
# groff's escapes for other characters (\['e] for e acute), which come out
# here as UTF-8. Run with cmake -P by install_man_page().
include(${CMAKE_CURRENT_LIST_DIR}/man_page_version.cmake)
check_man_page_version(${SOURCE} ${VERSION})
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou -rHY=0 ${SOURCE}
                OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed on ${SOURCE} (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")

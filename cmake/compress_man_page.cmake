# Writes OUTPUT, the man page SOURCE compressed with gzip -9n, after checking
# that its .TH line names VERSION. Run with cmake -P by install_man_page().
include(${CMAKE_CURRENT_LIST_DIR}/man_page_version.cmake)
check_man_page_version(${SOURCE} ${VERSION})
execute_process(COMMAND ${GZIP} -9n -c ${SOURCE} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${SOURCE}: ${status}")
endif()

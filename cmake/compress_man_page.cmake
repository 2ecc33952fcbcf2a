# Writes OUTPUT, the man page SOURCE compressed with gzip -9n, with the
# version in its .TH line (".TH NAME SECTION DATE "NAME @PROJECT_VERSION@"
# ...") set to VERSION. Run with cmake -P by install_man_page().
include(${CMAKE_CURRENT_LIST_DIR}/versioned_man_page.cmake)
execute_process(COMMAND ${GZIP} -9n -c ${versioned} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
file(REMOVE ${versioned})
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${SOURCE}: ${status}")
endif()

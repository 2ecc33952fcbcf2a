# Writes OUTPUT, the man page SOURCE compressed with gzip -9n, with the
# version in its .TH line (".TH NAME SECTION DATE "NAME @PROJECT_VERSION@"
# ...") set to VERSION. Run with cmake -P by install_man_page().
file(READ ${SOURCE} page)
string(REGEX MATCH "(^|\n)\\.TH [^\n]*" th "${page}")
if(NOT th MATCHES "@PROJECT_VERSION@")
  message(FATAL_ERROR "${SOURCE}: the .TH line has no @PROJECT_VERSION@ for the version:${th}")
endif()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" new_th "${th}")
string(REPLACE "${th}" "${new_th}" page "${page}")

set(versioned ${OUTPUT}.tmp)
file(WRITE ${versioned} "${page}")
execute_process(COMMAND ${GZIP} -9n -c ${versioned} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
file(REMOVE ${versioned})
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${SOURCE}: ${status}")
endif()

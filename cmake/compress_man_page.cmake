# Writes OUTPUT, the man page SOURCE compressed with gzip -9n, after setting
# the version in its .TH line (".TH NAME SECTION DATE "NAME 1.2.3" ...") to
# VERSION. Run with cmake -P by install_man_page().
file(READ ${SOURCE} page)
string(REGEX MATCH "(^|\n)\\.TH [^\n]*" th "${page}")
if(th MATCHES "\"[A-Za-z0-9_-]+ [0-9][0-9.]*\"")
  string(REGEX REPLACE "\"([A-Za-z0-9_-]+) [0-9][0-9.]*\"" "\"\\1 ${VERSION}\"" new_th "${th}")
  string(REPLACE "${th}" "${new_th}" page "${page}")
else()
  # The page is installed as it is; the package tests report the missing version.
  message(WARNING "${SOURCE}: no version (\"NAME 1.2.3\") in the .TH line:${th}")
endif()

set(versioned ${OUTPUT}.tmp)
file(WRITE ${versioned} "${page}")
execute_process(COMMAND ${GZIP} -9n -c ${versioned} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
file(REMOVE ${versioned})
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${SOURCE}: ${status}")
endif()

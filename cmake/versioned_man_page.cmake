# Writes ${OUTPUT}.tmp, the man page SOURCE with the version in its .TH line
# (".TH NAME SECTION DATE "NAME @PROJECT_VERSION@" ...") set to VERSION, and
# names it in `versioned`: the common first step of the scripts that make a
# man page ready to install or to read as text.
file(READ ${SOURCE} page)
string(REGEX MATCH "(^|\n)\\.TH [^\n]*" th "${page}")
if(NOT th MATCHES "@PROJECT_VERSION@")
  message(FATAL_ERROR "${SOURCE}: the .TH line has no @PROJECT_VERSION@ for the version:${th}")
endif()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" new_th "${th}")
string(REPLACE "${th}" "${new_th}" page "${page}")
set(versioned ${OUTPUT}.tmp)
file(WRITE ${versioned} "${page}")

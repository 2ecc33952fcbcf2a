# check_man_page_version(SOURCE VERSION): stops with an error unless the .TH
# line of the man page SOURCE names its program at VERSION, the version of
# project() (".TH HFSMINT 1 "2026" "hfsmint 1.1.0" "User Commands""). The
# page carries its version itself, so that it reads right by itself too
# (man -l hfsmint/hfsmint.1); a new release number in project() goes into
# the .TH line of each page as well, and the build says so until it does.
# Included by ManPages.cmake (at configure time) and by the scripts that
# make a page ready to install or to read as text (at build time).
function(check_man_page_version source version)
  file(READ ${source} page)
  get_filename_component(program ${source} NAME_WE)
  string(REGEX MATCH "(^|\n)\\.TH [^\n]*" th "${page}")
  string(STRIP "${th}" th)
  if(NOT th MATCHES "^\\.TH [^ ]+ [0-9]+ \"[^\"]*\" \"${program} ([^\"]*)\"")
    message(FATAL_ERROR "${source}: no .TH line of the form .TH NAME SECTION \"YEAR\" \"${program} VERSION\" ...: "
                        "'${th}'")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${source}: the .TH line names version ${CMAKE_MATCH_1}, the project is at ${version}: "
                        "set \"${program} ${version}\" in it")
  endif()
endfunction()

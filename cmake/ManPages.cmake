# install_man_page(PAGE): installs the man page PAGE (hfsmint.1: section 1)
# as Debian ships man pages: compressed with gzip -9n (no name, no time
# stamp). Windows builds, where there is no man, install it as text beside
# the programs (hfsmint.txt), formatted by groff on the machine that builds
# them. The page's .TH line carries the project's version, so that the page
# reads right as it is in the sources too (man -l hfsmint/hfsmint.1); both
# the configuration and the build stop with an error while it names another
# (man_page_version.cmake).
set(MAN_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/compress_man_page.cmake)
set(MAN_PAGE_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/man_page_text.cmake)
set(MAN_PAGE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/man_page_version.cmake)
include(${MAN_PAGE_VERSION_SCRIPT})
if(WIN32)
  find_program(GROFF_PROGRAM groff)
  if(NOT GROFF_PROGRAM)
    message(FATAL_ERROR "The Windows build formats the man pages as text with groff (Debian: groff-base)")
  endif()
else()
  find_program(GZIP_PROGRAM gzip REQUIRED)
endif()

# The text of a man page for Windows, installed beside the programs.
function(install_man_page_text page)
  get_filename_component(name ${page} NAME_WE)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(text ${CMAKE_CURRENT_BINARY_DIR}/${name}.txt)
  add_custom_command(
    OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${text} -DVERSION=${PROJECT_VERSION}
            -DGROFF=${GROFF_PROGRAM} -P ${MAN_PAGE_TEXT_SCRIPT}
    DEPENDS ${source} ${MAN_PAGE_TEXT_SCRIPT} ${MAN_PAGE_VERSION_SCRIPT}
    COMMENT "Formatting the man page ${page} as text"
    VERBATIM)
  add_custom_target(man_page_text_${name} ALL DEPENDS ${text})
  install(FILES ${text} DESTINATION .)
endfunction()

function(install_man_page page)
  check_man_page_version(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${PROJECT_VERSION})
  if(WIN32)
    install_man_page_text(${page})
    return()
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[^.]+$" section ${name})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${compressed}
            -DVERSION=${PROJECT_VERSION} -DGZIP=${GZIP_PROGRAM} -P ${MAN_PAGE_SCRIPT}
    DEPENDS ${source} ${MAN_PAGE_SCRIPT} ${MAN_PAGE_VERSION_SCRIPT}
    COMMENT "Compressing the man page ${name}"
    VERBATIM)
  add_custom_target(man_page_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

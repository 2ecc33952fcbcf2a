# install_man_page(PAGE): installs the man page PAGE (hfsmint.1: section 1)
# as Debian ships man pages: compressed with gzip -9n (no name, no time
# stamp), and with the project's version in place of the @PROJECT_VERSION@
# of its .TH line, so that the number lives in project() alone. Windows
# builds install no man pages.
set(MAN_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/compress_man_page.cmake)
if(NOT WIN32)
  find_program(GZIP_PROGRAM gzip REQUIRED)
endif()

function(install_man_page page)
  if(WIN32)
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
    DEPENDS ${source} ${MAN_PAGE_SCRIPT}
    COMMENT "Compressing the man page ${name}"
    VERBATIM)
  add_custom_target(man_page_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

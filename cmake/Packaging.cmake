# Packages of both programs, written by cpack (cmake --workflow --preset package):
#
# - on Linux, a Debian package of this build: both programs, their man pages,
#   the copyright file and a changelog, with the dependencies that
#   dpkg-shlibdeps finds in the binaries;
# - with PACKAGE_WINDOWS_ZIP, also a zip for 64-bit Windows, packaged from a
#   build of the same sources by the windows preset (MinGW-w64) that this
#   build makes beside it, in windows/;
# - in a Windows build of its own, cpack writes that zip alone.
#
# The version is the one of project(), everywhere.

set(PACKAGE_NAME hfsmint-xormend)
set(PACKAGE_MAINTAINER "The hfsmint and xormend developers <hfsmint-xormend@users.invalid>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The hfsmint and xormend developers")
set(CPACK_PACKAGE_CONTACT ${PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "blank HFS volume images and XOR patch files")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackPerGenerator.cmake)
# CPACK_HX_*: this project's settings for CPackPerGenerator.cmake (cpack
# receives the CPACK_ variables alone).
set(CPACK_HX_DEB_STRIP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/strip_deb_binaries.cmake)
set(CPACK_HX_DEB_STRIP_PROGRAM ${CMAKE_STRIP})

# write_crlf_text(SOURCE FILE): writes the text of SOURCE to FILE with CR LF
# line ends, for Windows users' editors.
function(write_crlf_text source file)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# The documents that the zip's README.txt names, and those that they link in
# turn, at the same places as in the sources, so that every name of the
# README.txt and every link of the documents leads to a file of the zip
# (tests/package/zip_contents.sh follows them all).
set(PACKAGE_ZIP_DOCUMENTS
    bench/README.md bench/cores.md
    docs/hfsmint-image.md docs/layout.svg docs/mend-format.md docs/packaging.md docs/windows.md
    docs/xormend-safety.md
    tests/README.md xormend/README.md xormend/fs/README.md)

if(WIN32)
  # The zip's folder: the two programs (CMAKE_INSTALL_BINDIR is "."), their
  # man pages as text (install_man_page), its own README (zip_README.txt.in,
  # written for a Windows user: the files by their names in the zip, the
  # commands as typed in cmd and PowerShell), the licence and the
  # documents, text with Windows line ends.
  set(CPACK_GENERATOR ZIP)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zip_README.txt.in zip_README.txt @ONLY)
  write_crlf_text(${CMAKE_CURRENT_BINARY_DIR}/zip_README.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt)
  write_crlf_text(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  foreach(document IN LISTS PACKAGE_ZIP_DOCUMENTS)
    get_filename_component(folder ${document} DIRECTORY)
    if(document MATCHES "\\.md$")
      write_crlf_text(${PROJECT_SOURCE_DIR}/${document} ${CMAKE_CURRENT_BINARY_DIR}/zip/${document})
      install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zip/${document} DESTINATION ${folder})
    else()
      install(FILES ${PROJECT_SOURCE_DIR}/${document} DESTINATION ${folder})
    endif()
  endforeach()
else()
  set(package_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE_NAME})

  # The copyright file in Debian's machine-readable format, from LICENSE:
  # its copyright line and, as the licence text, the paragraphs after it.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the licence text")
  endif()
  set(LICENSE_COPYRIGHT ${CMAKE_MATCH_1})
  string(REPLACE "\n\n" "\n.\n" LICENSE_TEXT "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " LICENSE_TEXT " ${LICENSE_TEXT}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright @ONLY)

  # The changelog that Debian requires of every package, dated like the
  # sources: SOURCE_DATE_EPOCH, or else the last commit, or else now.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  else()
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT PACKAGE_DATE)
      string(TIMESTAMP PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    endif()
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog @ONLY)
  add_custom_command(
    OUTPUT changelog.gz
    COMMAND ${GZIP_PROGRAM} -9n -k -f changelog
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
    COMMENT "Compressing the package changelog"
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${package_docdir})

  find_program(DPKG_PROGRAM dpkg)
  if(DPKG_PROGRAM)
    execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                    OUTPUT_VARIABLE PACKAGE_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(PACKAGE_DEB_ARCHITECTURE amd64)
  endif()
  set(PACKAGE_DEB_FILE ${PACKAGE_NAME}_${PROJECT_VERSION}_${PACKAGE_DEB_ARCHITECTURE}.deb)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME ${PACKAGE_DEB_FILE})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PACKAGE_DEB_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # The Description field: the summary above, then this.
  set(CPACK_PACKAGE_DESCRIPTION [=[hfsmint writes a blank classic Macintosh HFS volume image of any size from
100 sectors to just under 512 GiB, ready for Mac emulators (Basilisk II,
SheepShaver, QEMU) and HFS tools (hfsutils, the Linux kernel's hfs driver).
Free space is left as holes, so even the largest image takes a few
kilobytes of disk.

xormend makes a patch file (a mend file) from an old and a new version of a
file and applies it: it verifies the patch and the old file before anything
changes, keeps the old file under a backup name and writes the new file in
its place. Mend files are the same on every system.]=])
endif()

# The Windows zip beside the Debian package: the windows preset's build of
# the same sources, in windows/, packaged by cpack as the ZIP generator's
# install tree (CPackPerGenerator.cmake).
option(PACKAGE_WINDOWS_ZIP "Also build the Windows programs (MinGW-w64) and package them as a zip" OFF)
if(PACKAGE_WINDOWS_ZIP AND NOT WIN32)
  find_program(MINGW_CXX x86_64-w64-mingw32-g++)
  if(NOT MINGW_CXX)
    message(FATAL_ERROR "PACKAGE_WINDOWS_ZIP needs the MinGW-w64 cross compiler x86_64-w64-mingw32-g++ "
                        "(Debian: g++-mingw-w64-x86-64); configure with -DPACKAGE_WINDOWS_ZIP=OFF "
                        "for the Debian package alone")
  endif()
  include(ExternalProject)
  set(PACKAGE_WINDOWS_BUILD_DIR ${CMAKE_BINARY_DIR}/windows)
  ExternalProject_Add(windows_programs
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PACKAGE_WINDOWS_BUILD_DIR}
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${PACKAGE_WINDOWS_BUILD_DIR} --preset windows
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${PACKAGE_WINDOWS_BUILD_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
  list(APPEND CPACK_GENERATOR ZIP)
  set(CPACK_HX_WINDOWS_BUILD_DIR ${PACKAGE_WINDOWS_BUILD_DIR})
  set(CPACK_HX_WINDOWS_PROJECT ${PROJECT_NAME})
  set(CPACK_HX_WINDOWS_PACKAGE_FILE_NAME ${PACKAGE_NAME}-${PROJECT_VERSION}-win64)
endif()

include(CPack)

# Tests of the packages that cpack wrote (ctest --preset package, after it).
option(PACKAGE_TESTS "Test the packages that cpack writes (installing the Debian package needs root)" OFF)
if(PACKAGE_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${CMAKE_BINARY_DIR}/tests/package)
endif()

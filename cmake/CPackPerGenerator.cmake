# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  # Under /usr, the binaries stripped as dh_strip strips them (with the
  # .comment and .note sections) by strip_deb_binaries.cmake.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_HX_DEB_STRIP_SCRIPT})
elseif(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_HX_WINDOWS_BUILD_DIR)
  # In a Linux build that also made the Windows programs
  # (PACKAGE_WINDOWS_ZIP), the zip holds the install tree of that build.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_HX_WINDOWS_BUILD_DIR};${CPACK_HX_WINDOWS_PROJECT};ALL;/")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_HX_WINDOWS_PACKAGE_FILE_NAME}")
endif()

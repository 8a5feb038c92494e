# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation of what is not a program or the library: desktop entry, icons, metainfo, manual
# pages, bash completion, the control's CMake and pkg-config packages. The programs and the library
# install from their own folders. The Debian packages (debian/, make deb) split this by path.
# Components: "runtime" (programs, library, desktop files), "dev" (headers, CMake and
# pkg-config files, the library's .so link) and "designer" (the Qt Designer plugin), for
# `cmake --install --component`.
include(CMakePackageConfigHelpers)

set(QUORVIX_APP_ID org.quorvix.TestGui)
set(QUORVIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUORVIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)
# The library's SONAME version lives with the library (src/quorvixx); read it from the target so
# that what the metainfo names is the file the library really is.
get_target_property(QUORVIXX_SOVERSION quorvixx_shared SOVERSION)
if(NOT QUORVIXX_SOVERSION AND NOT QUORVIXX_SOVERSION STREQUAL "0")
  message(FATAL_ERROR "quorvixx_shared has no SOVERSION")
endif()

# --- desktop entry, icons, metainfo -----------------------------------------------------------
install(FILES ${QUORVIX_PACKAGING_DIR}/${QUORVIX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
foreach(size 16 32 48 64 128 256)
  install(FILES ${QUORVIX_PACKAGING_DIR}/icons/${QUORVIX_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${QUORVIX_APP_ID}.png COMPONENT runtime)
endforeach()
install(FILES ${QUORVIX_PACKAGING_DIR}/icons/${QUORVIX_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)
configure_file(${QUORVIX_PACKAGING_DIR}/${QUORVIX_APP_ID}.metainfo.xml.in
               ${QUORVIX_GENERATED_DIR}/${QUORVIX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${QUORVIX_GENERATED_DIR}/${QUORVIX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT runtime)

# --- bash completion of the tool --------------------------------------------------------------
install(FILES ${QUORVIX_PACKAGING_DIR}/bash-completion/quorvix-capture
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)

# --- the schema of the camera survey's JSON, for tools that check a report -------------------------
install(FILES ${PROJECT_SOURCE_DIR}/docs/camera-survey.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvix COMPONENT runtime)

# --- manual pages, with the version and release date of project() ------------------------------
# Compressed here (gzip -n: no time stamp, so the same source gives the same bytes), as Debian
# wants them; man reads them so from any prefix.
set(QUORVIX_GZIPPED_OUTPUTS "")
foreach(page quorvix-test-gui quorvix-capture)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1 ${QUORVIX_GENERATED_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${QUORVIX_GENERATED_DIR}/man/${page}.1.gz
    COMMAND gzip -9nkf ${QUORVIX_GENERATED_DIR}/man/${page}.1
    DEPENDS ${QUORVIX_GENERATED_DIR}/man/${page}.1
    COMMENT "Compressing man/${page}.1" VERBATIM)
  list(APPEND QUORVIX_GZIPPED_OUTPUTS ${QUORVIX_GENERATED_DIR}/man/${page}.1.gz)
  install(FILES ${QUORVIX_GENERATED_DIR}/man/${page}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endforeach()
add_custom_target(quorvix_packaging_docs ALL DEPENDS ${QUORVIX_GZIPPED_OUTPUTS})

# --- the control for other programs: find_package(QuorvixX) and pkg-config quorvixx ---------------
set(QUORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvixX)
install(EXPORT QuorvixXTargets NAMESPACE QuorvixX:: FILE QuorvixXTargets.cmake
        DESTINATION ${QUORVIX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvixXConfig.cmake.in
  ${QUORVIX_GENERATED_DIR}/QuorvixXConfig.cmake INSTALL_DESTINATION ${QUORVIX_CMAKE_DIR})
# One rule for the interface, the same as the SONAME's (README, "Interface version"): a program
# built against 0.x runs with, and builds against, any later 0.y, because an incompatible change
# bumps the SONAME, and with it the major version.
write_basic_package_version_file(${QUORVIX_GENERATED_DIR}/QuorvixXConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${QUORVIX_GENERATED_DIR}/QuorvixXConfig.cmake ${QUORVIX_GENERATED_DIR}/QuorvixXConfigVersion.cmake
        DESTINATION ${QUORVIX_CMAKE_DIR} COMPONENT dev)
# Absolute paths of the prefix the build is installed to, as pkg-config users and lintian expect;
# libdir and includedir keep ${prefix} when under it. Written when installing, not configuring, so
# that `cmake --install --prefix` is honoured too: the packages that make test checks are installed
# from its build folder, configured for /usr/local, into /usr (debian/rules, QUORVIX_PREBUILT_DIR).
install(CODE "
  set(QUORVIX_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/quorvixx.pc.in\")
  set(QUORVIX_PC_OUTPUT \"${QUORVIX_GENERATED_DIR}/install/quorvixx.pc\")
  set(QUORVIX_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUORVIX_PC_LIBDIR_SET \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUORVIX_PC_INCLUDEDIR_SET \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/QuorvixPkgConfigFile.cmake\")" COMPONENT dev)

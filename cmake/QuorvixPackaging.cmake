# Installation (desktop entry, icons, metainfo, manual pages, documentation, the control's CMake
# and pkg-config packages) and the Debian packages of `make deb`. The programs and the library
# install from their own folders. Components: "runtime" (programs, library, desktop files) and
# "dev" (headers, CMake and pkg-config files, the library's .so link).
include(CMakePackageConfigHelpers)

set(QUORVIX_APP_ID org.quorvix.TestGui)
# The date of the release named by project(VERSION); moves with it.
set(QUORVIX_RELEASE_DATE 2026-12-17)
set(QUORVIX_CHANGELOG_DATE "Thu, 17 Dec 2026 00:00:00 +0000")
set(QUORVIX_MAINTAINER "Quorvix Test GUI maintainers <quorvix-test-gui@quorvix.org>")
set(QUORVIX_RUNTIME_PACKAGE quorvix-test-gui)
set(QUORVIX_DEV_PACKAGE quorvix-test-gui-dev)
set(QUORVIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUORVIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)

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

# --- manual pages and package documentation, compressed as Debian wants them -------------------
set(VERSION ${PROJECT_VERSION})
set(QUORVIX_GZIPPED "")
foreach(page quorvix-test-gui quorvix-capture)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1 ${QUORVIX_GENERATED_DIR}/man/${page}.1 @ONLY)
  list(APPEND QUORVIX_GZIPPED man/${page}.1)
  install(FILES ${QUORVIX_GENERATED_DIR}/man/${page}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endforeach()
configure_file(${QUORVIX_PACKAGING_DIR}/changelog.in ${QUORVIX_GENERATED_DIR}/doc/changelog @ONLY)
list(APPEND QUORVIX_GZIPPED doc/changelog)
set(QUORVIX_GZIPPED_OUTPUTS "")
foreach(file IN LISTS QUORVIX_GZIPPED)
  add_custom_command(OUTPUT ${QUORVIX_GENERATED_DIR}/${file}.gz
    COMMAND gzip -9nkf ${QUORVIX_GENERATED_DIR}/${file}
    DEPENDS ${QUORVIX_GENERATED_DIR}/${file}
    COMMENT "Compressing ${file}" VERBATIM)
  list(APPEND QUORVIX_GZIPPED_OUTPUTS ${QUORVIX_GENERATED_DIR}/${file}.gz)
endforeach()
add_custom_target(quorvix_packaging_docs ALL DEPENDS ${QUORVIX_GZIPPED_OUTPUTS})
foreach(package ${QUORVIX_RUNTIME_PACKAGE} ${QUORVIX_DEV_PACKAGE})
  if(package STREQUAL QUORVIX_RUNTIME_PACKAGE)
    set(component runtime)
  else()
    set(component dev)
  endif()
  install(FILES ${QUORVIX_PACKAGING_DIR}/copyright ${QUORVIX_GENERATED_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- the control for other programs: find_package(QuorvixX) and pkg-config quorvixx ---------------
set(QUORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvixX)
install(EXPORT QuorvixXTargets NAMESPACE QuorvixX:: FILE QuorvixXTargets.cmake
        DESTINATION ${QUORVIX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvixXConfig.cmake.in
  ${QUORVIX_GENERATED_DIR}/QuorvixXConfig.cmake INSTALL_DESTINATION ${QUORVIX_CMAKE_DIR})
# Until 1.0 a minor release may change the interface.
write_basic_package_version_file(${QUORVIX_GENERATED_DIR}/QuorvixXConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${QUORVIX_GENERATED_DIR}/QuorvixXConfig.cmake ${QUORVIX_GENERATED_DIR}/QuorvixXConfigVersion.cmake
        DESTINATION ${QUORVIX_CMAKE_DIR} COMPONENT dev)
# The .pc file finds its prefix from where it is installed, so the package may move (/usr/local, /usr).
file(RELATIVE_PATH QUORVIX_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUORVIX_PC_TO_PREFIX "${QUORVIX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvixx.pc.in ${QUORVIX_GENERATED_DIR}/quorvixx.pc @ONLY)
install(FILES ${QUORVIX_GENERATED_DIR}/quorvixx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- Debian packages (make deb) ----------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVIX_RUNTIME_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Quorvix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORVIX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvix.org/test-gui")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's platform plugins come with libqt6gui6, which the binaries link; a font to draw text with.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORVIX_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
# libavdevice is loaded only to record sound from a device, so shlibdeps cannot see it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "fonts-dejavu-core | fonts-liberation2, libavdevice59")
# A shlibs file for libquorvixx (only the runtime package has a library), and its ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${QUORVIX_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"test program for the QuorvixX video-capture control
Quorvix Test GUI drives the QuorvixX video-capture control end to end: pick
a capture driver, connect, preview live video, capture stills (BMP or JPEG),
movies (AVI) and frame-by-frame movies, grab frames into the window and onto
the clipboard, and save and load preset formats.

It captures from V4L2 cameras and always offers a built-in test-pattern
driver. The package also holds quorvix-capture, a command-line tool that
writes stills and movies without a display, and libquorvixx, the control as
a shared library for other Qt 6 programs.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QUORVIX_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QUORVIX_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), qt6-base-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"QuorvixX video-capture control - development files
Headers, a CMake package (find_package(QuorvixX), target QuorvixX::QuorvixX)
and a pkg-config file (quorvixx) for embedding the QuorvixX video-capture
control, a Qt 6 widget, in other programs.")
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "Programs and library")
set(CPACK_COMPONENT_DEV_DISPLAY_NAME "Development files")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
include(CPack)

# SPDX-License-Identifier: LGPL-2.1-or-later
# Run by `cmake --install` (cmake/QuorvixPackaging.cmake sets the QUORVIX_PC_* variables): writes
# quorvixx.pc for the prefix being installed to and installs it. CMAKE_INSTALL_PREFIX here is the
# one of this install (--prefix), without DESTDIR, which file(INSTALL) adds.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QUORVIX_PC_${kind}_SET}")
    set(QUORVIX_PC_${kind} "${QUORVIX_PC_${kind}_SET}")
  else()
    set(QUORVIX_PC_${kind} "\${prefix}/${QUORVIX_PC_${kind}_SET}")
  endif()
endforeach()
set(QUORVIX_PC_PREFIX "${prefix}")
set(PROJECT_VERSION "${QUORVIX_PC_VERSION}")
configure_file("${QUORVIX_PC_TEMPLATE}" "${QUORVIX_PC_OUTPUT}" @ONLY)
if(IS_ABSOLUTE "${QUORVIX_PC_LIBDIR_SET}")
  set(pc_destination "${QUORVIX_PC_LIBDIR_SET}/pkgconfig")
else()
  set(pc_destination "${prefix}/${QUORVIX_PC_LIBDIR_SET}/pkgconfig")
endif()
file(INSTALL DESTINATION "${pc_destination}" TYPE FILE FILES "${QUORVIX_PC_OUTPUT}")

# SPDX-License-Identifier: LGPL-2.1-or-later
# Sanitizer builds (QUORVIX_TSAN, QUORVIX_ASAN): every test of the including folder runs with
# QUORVIX_SANITIZER_ENV (top-level CMakeLists.txt): the sanitizer's options and the suppressions
# for the system libraries Debian ships uninstrumented. Include it after the folder's last
# add_test(): it covers the tests defined so far. Where a test gets a variable twice, the later
# entry of ENVIRONMENT wins.
if(NOT QUORVIX_SANITIZER_ENV)
  return()
endif()

set(quorvix_unit_test_env "")
if(QUORVIX_TSAN)
  # Lets the tests start programs through QProcess (see tsan_clone_fork.cpp); no sanitizer in it.
  add_library(quorvix_tsan_clone_fork SHARED ${CMAKE_CURRENT_LIST_DIR}/tsan_clone_fork.cpp)
  set_target_properties(quorvix_tsan_clone_fork PROPERTIES
    COMPILE_OPTIONS "-O2;-Wall;-Wextra" LINK_OPTIONS "" AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  set(quorvix_unit_test_env "LD_PRELOAD=$<TARGET_FILE:quorvix_tsan_clone_fork>")
endif()

# gui_smoke starts programs that are not ours (a virtual X server), which the preload must not
# reach. Folders added after this file apply the same themselves (camera/CMakeLists.txt).
get_property(quorvix_sanitized_tests DIRECTORY PROPERTY TESTS)
foreach(test IN LISTS quorvix_sanitized_tests)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${QUORVIX_SANITIZER_ENV})
  if(NOT test STREQUAL "gui_smoke")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${quorvix_unit_test_env})
  endif()
endforeach()

if(QUORVIX_ASAN)
  # These two check by the resident size that connect/close cycles give their memory back, while
  # AddressSanitizer keeps freed blocks in a quarantine (256 MB by default) to catch use after
  # free, so the size grows by what the quarantine holds (measured: 16 MB with a 16 MB
  # quarantine, 34 MB with 32). With 4 MB (a few frames) those checks still see a real leak;
  # LeakSanitizer checks the rest at exit.
  list(TRANSFORM QUORVIX_SANITIZER_ENV APPEND ":quarantine_size_mb=4" REGEX "^ASAN_OPTIONS="
       OUTPUT_VARIABLE quorvix_small_quarantine_env)
  foreach(test tst_quorvixx_live tst_capturesession)
    if(TEST ${test})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${quorvix_small_quarantine_env})
    endif()
  endforeach()
endif()

# gui_smoke ends the program with a signal and drops its output, so there the program writes its
# reports to files, which a test run after it checks.
if(TEST gui_smoke)
  set(quorvix_sanitizer_logs ${CMAKE_CURRENT_BINARY_DIR}/sanitizer-logs/gui_smoke)
  list(TRANSFORM QUORVIX_SANITIZER_ENV APPEND ":log_path=${quorvix_sanitizer_logs}/program"
       OUTPUT_VARIABLE quorvix_logged_env)
  set_property(TEST gui_smoke APPEND PROPERTY ENVIRONMENT ${quorvix_logged_env})
  set_property(TEST gui_smoke APPEND PROPERTY FIXTURES_REQUIRED gui_smoke_sanitizer_logs)
  add_test(NAME gui_smoke_sanitizer_logs_clear
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/sanitizer_logs.sh clear ${quorvix_sanitizer_logs})
  add_test(NAME gui_smoke_sanitizer_reports
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/sanitizer_logs.sh check ${quorvix_sanitizer_logs})
  set_tests_properties(gui_smoke_sanitizer_logs_clear PROPERTIES FIXTURES_SETUP gui_smoke_sanitizer_logs)
  set_tests_properties(gui_smoke_sanitizer_reports PROPERTIES FIXTURES_CLEANUP gui_smoke_sanitizer_logs)
endif()

# Shared helpers for the project's CMake files.

set(TOLVA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(TOLVA_WITH_DISPLAY ${TOLVA_ROOT}/scripts/lib/with-display)

# Common warnings for our own targets.
function(tolva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# tolva_add_gtest(NAME name SOURCES ... [LIBS ...] [DISPLAY] [WM] [DBUS] [PULSE] [TIMEOUT s])
# Builds a GoogleTest binary and registers every test case with ctest. DISPLAY
# runs each case inside its own Xvfb (WM adds a window manager, DBUS a session
# bus, PULSE a PulseAudio daemon with a null sink "tsink").
function(tolva_add_gtest)
  cmake_parse_arguments(T "DISPLAY;WM;DBUS;PULSE;SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE TOLVA_SOURCE_DIR="${TOLVA_ROOT}" TOLVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tolva_warnings(${T_NAME})
  set(launcher "")
  if(T_DISPLAY OR T_WM OR T_DBUS OR T_PULSE)
    set(launcher ${TOLVA_WITH_DISPLAY})
    if(T_WM)
      list(APPEND launcher --wm)
    endif()
    if(T_DBUS)
      list(APPEND launcher --dbus)
    endif()
    if(T_PULSE)
      list(APPEND launcher --pulse)
    endif()
    list(APPEND launcher --)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tolva_unity(<target>...): compiles each target's sources as one translation
# unit. Their sources share heavy headers and templates (Qt, json, fmt), which
# are then compiled once per target instead of once per source: for the
# framework library this halves its build's CPU time. Only for targets whose
# sources build together (no clashing file-local names).
function(tolva_unity)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endforeach()
endfunction()

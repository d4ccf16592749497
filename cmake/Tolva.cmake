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
  list(LENGTH T_SOURCES n_sources)
  if(n_sources GREATER 1)
    tolva_pch(${T_NAME} GTEST)
  endif()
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

# tolva_pch(<target> [JSON] [LOG] [QT] [GTEST]): precompiles the library headers
# the target's sources share (the standard library, and with JSON nlohmann's
# json, with LOG fmt and spdlog, with QT the Qt widgets and web engine, with
# GTEST GoogleTest and GoogleMock), so a target of several sources parses them
# once. Only for targets that link those libraries.
function(tolva_pch target)
  cmake_parse_arguments(P "JSON;LOG;QT;GTEST" "" "" ${ARGN})
  set(headers <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
              <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>)
  if(P_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(P_LOG)
    list(APPEND headers <fmt/format.h> <spdlog/spdlog.h>)
  endif()
  if(P_QT)
    list(APPEND headers <QObject> <QPointer> <QString> <QUrl> <QWidget> <QWebEnginePage> <QWebEngineView>)
  endif()
  if(P_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

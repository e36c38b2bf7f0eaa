# Helpers shared by every target of our own: warnings as errors, sanitizers in
# the dev preset, precompiled headers where asked for, and one call to declare
# a test binary.

# Every target, libraries, tests and programs alike, gets the same flags, so
# a program never runs with a setting that only its tests had.
function(zavo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GTK's link flags export every symbol of a binary. JavaScriptCore would
  # then release its shared_ptr control blocks through the binary's copy of
  # libstdc++'s inline code, which under UBSan checks the vptr of an object
  # built without type information and stops the process ("invalid vptr").
  # Hidden inline functions keep each library on its own copy.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 reports impossible overlaps inside std::string assignments
    # (GCC bug 105329); the warning is noise there, not a finding about our code.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ZAVO_PRECOMPILE_HEADERS)
    # GTK's compile flags bring -pthread (the macro _REENTRANT), and a
    # precompiled header serves only sources compiled with the same macros.
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  if(ZAVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    # The sanitizers' data (a descriptor per check and per global) makes a
    # position-independent test binary carry millions of relocations, which
    # the loader works through at every start: nearly a second for each of
    # the CTest entries, each its own process. Executables of the sanitized
    # build are linked at a fixed address instead.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
endfunction()

# lld links the sanitized test binaries about three times faster than the
# default linker; with some fifty of them that is minutes of every fresh
# build. A driver that cannot use it (lld missing) keeps its default.
function(zavo_choose_linker)
  if(NOT ZAVO_LINK_WITH_LLD)
    return()
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZAVO_HAVE_LLD)
  if(ZAVO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endfunction()

# Precompiled headers (ZAVO_PRECOMPILE_HEADERS): the standard library, JSON,
# logging and results headers that nearly every source of ours parses, and
# GoogleTest's on top for the tests, are compiled once per build into the
# objects zavo_pch and zavo_pch_tests, which every library and test binary
# reuses. They carry the same flags and definitions as the targets that reuse
# them (GCC falls back to the plain headers where a precompiled one does not
# fit, so a mismatch costs time, never correctness).
set(zavo_pch_common
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem>
    <functional> <future> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <thread> <utility> <vector>
    <tl/expected.hpp> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(zavo_pch_packages tl::expected nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)

# Called once by the top-level CMakeLists once the packages are found.
function(zavo_precompiled_header_targets)
  if(NOT ZAVO_PRECOMPILE_HEADERS)
    return()
  endif()
  set(stub "${PROJECT_BINARY_DIR}/zavo_pch_stub.cpp")
  file(CONFIGURE OUTPUT "${stub}" CONTENT "// Holds the precompiled headers only.\n")
  add_library(zavo_pch OBJECT "${stub}")
  target_link_libraries(zavo_pch PUBLIC ${zavo_pch_packages})
  zavo_target_defaults(zavo_pch)
  target_precompile_headers(zavo_pch PRIVATE ${zavo_pch_common})
  if(ZAVO_BUILD_TESTS)
    add_library(zavo_pch_tests OBJECT "${stub}")
    target_link_libraries(zavo_pch_tests PUBLIC ${zavo_pch_packages} GTest::gtest GTest::gmock)
    zavo_target_defaults(zavo_pch_tests)
    target_precompile_headers(zavo_pch_tests PRIVATE ${zavo_pch_common} <gtest/gtest.h>
                                                     <gmock/gmock.h>)
  endif()
endfunction()

function(zavo_reuse_precompiled_headers target from)
  if(ZAVO_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
    # The precompiled headers make every source that uses them emit some of
    # their inline code (spdlog's, which calls into libfmt) and expect their
    # packages' definitions, so a target that never named those packages
    # links them as well.
    target_link_libraries(${target} PRIVATE ${zavo_pch_packages})
    # CMake asks for -Winvalid-pch: a target whose flags do not fit the
    # precompiled headers is told so, and builds with the plain headers.
    target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  endif()
endfunction()

# zavo_library(<name> SOURCES ... DEPS ...): a static library with
# include/ as its public header folder.
function(zavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zavo_target_defaults(${name})
  zavo_reuse_precompiled_headers(${name} zavo_pch)
  if(ZAVO_SANITIZE)
    # Static libraries pass their link options on to whoever links them.
    target_link_options(${name} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# zavo_test(<name> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES <key> <value> ...]):
# a GoogleTest binary registered with CTest, one CTest entry per test case;
# PROPERTIES are set on every one of them (RESOURCE_LOCK, for instance).
function(zavo_test name)
  if(NOT ZAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  zavo_target_defaults(${name})
  zavo_reuse_precompiled_headers(${name} zavo_pch_tests)
  # An empty LABELS value would be dropped on the way to the discovered tests
  # and swallow the next property's name, so it is passed only when given.
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(PREPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

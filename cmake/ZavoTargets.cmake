# Helpers shared by every target of our own: warnings as errors, sanitizers in
# the dev preset, and one call to declare a test binary.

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
  if(ZAVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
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

# One static library per source folder: every .cpp of the folder except *_test.cpp and *_main.cpp.
# POSIX_SOURCES name the folder's files that only the Linux build compiles; WINDOWS_SOURCES (paths
# relative to the folder) and SOURCES (generated files) are added to them where they apply.
# EXCLUDE names files of the folder that a library of their own builds.
# Unit tests (*_test.cpp) sit beside the code; they are collected into one test program per
# library once tests/support exists (varnock_add_module_tests, called at the end).
set_property(GLOBAL PROPERTY VARNOCK_MODULES "")

function(varnock_library name)
  cmake_parse_arguments(ARG "" ""
    "PUBLIC;PRIVATE;TEST_LIBS;TEST_ENV;POSIX_SOURCES;WINDOWS_SOURCES;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|/main)\\.cpp$")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(WIN32)
    foreach(posix_only IN LISTS ARG_POSIX_SOURCES)
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${posix_only})
    endforeach()
    list(TRANSFORM ARG_WINDOWS_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(APPEND srcs ${ARG_WINDOWS_SOURCES})
  endif()
  list(APPEND srcs ${ARG_SOURCES})
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    foreach(skipped IN LISTS VARNOCK_WINDOWS_SKIPPED_TEST_FILES)
      list(REMOVE_ITEM tests ${PROJECT_SOURCE_DIR}/${skipped})
    endforeach()
  endif()
  if(tests)
    set_property(GLOBAL APPEND PROPERTY VARNOCK_MODULES ${name})
    set_property(GLOBAL PROPERTY VARNOCK_TESTS_${name} "${tests}")
    set_property(GLOBAL PROPERTY VARNOCK_TEST_LIBS_${name} "${ARG_TEST_LIBS}")
    set_property(GLOBAL PROPERTY VARNOCK_TEST_ENV_${name} "${ARG_TEST_ENV}")
  endif()
endfunction()

# A test program of three files or more parses GoogleTest, nlohmann-json, cpp-httplib, <regex> and
# the other common standard headers once, as a precompiled header, instead of once per test file:
# those headers were most of a test file's compile time. For one or two files building the header
# costs as much as it saves (Qt's headers, which only such programs use, even more).
function(varnock_test_headers target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  set(headers <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <filesystem>
              <functional> <map> <memory> <mutex> <optional> <regex> <string> <thread> <vector>)
  if(NOT WIN32)
    # The Windows test build has no cpp-httplib (loopback servers serve the Linux tests only).
    list(APPEND headers <httplib.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache's preprocessor mode needs to see which header was precompiled.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A time stamp inside the header would make every cached object that used it a miss.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# The Windows build compiles with the programs' Release flags. The test programs' own code (and
# GoogleTest's, see WindowsDeps.cmake) needs no more than -O1, which compiles in little more than
# half the time of -O3; the code under test keeps the programs' optimisation, as it comes from
# the same libraries.
function(varnock_test_code_options target)
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

function(varnock_add_module_tests)
  get_property(modules GLOBAL PROPERTY VARNOCK_MODULES)
  foreach(name IN LISTS modules)
    get_property(tests GLOBAL PROPERTY VARNOCK_TESTS_${name})
    get_property(libs GLOBAL PROPERTY VARNOCK_TEST_LIBS_${name})
    get_property(env GLOBAL PROPERTY VARNOCK_TEST_ENV_${name})
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} varnock_test_support ${libs} GTest::gtest_main)
    varnock_test_headers(${name}_tests)
    varnock_test_code_options(${name}_tests)
    # Test files read together share the parse of GoogleTest's and the fixtures' templates: a
    # quarter less compile time for five at a time, where one changed file recompiles its four
    # neighbours too. File-local names must then differ between the test files of a program.
    if(VARNOCK_UNITY_TESTS GREATER 1)
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VARNOCK_UNITY_TESTS})
    endif()
    if(WIN32)
      # Under Wine each start costs about a second: one CTest entry per program, not per test.
      set(filter "")
      if(VARNOCK_WINDOWS_SKIPPED_TESTS_${name})
        list(JOIN VARNOCK_WINDOWS_SKIPPED_TESTS_${name} ":" skipped)
        set(filter "--gtest_filter=-${skipped}")
      endif()
      add_test(NAME ${name}_tests COMMAND ${name}_tests ${filter})
      set_tests_properties(${name}_tests PROPERTIES ENVIRONMENT "${env}")
    else()
      # The program's name as a label: `ctest -L <program>` runs one module's tests.
      set(properties LABELS ${name}_tests)
      if(env)
        list(APPEND properties ENVIRONMENT "${env}")
      endif()
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES ${properties})
    endif()
  endforeach()
endfunction()

# One static library per source folder: every .cpp of the folder except *_test.cpp and *_main.cpp.
# Unit tests (*_test.cpp) sit beside the code; they are collected into one test program per
# library once tests/support exists (varnock_add_module_tests, called at the end).
set_property(GLOBAL PROPERTY VARNOCK_MODULES "")

function(varnock_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;TEST_LIBS;TEST_ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|/main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    set_property(GLOBAL APPEND PROPERTY VARNOCK_MODULES ${name})
    set_property(GLOBAL PROPERTY VARNOCK_TESTS_${name} "${tests}")
    set_property(GLOBAL PROPERTY VARNOCK_TEST_LIBS_${name} "${ARG_TEST_LIBS}")
    set_property(GLOBAL PROPERTY VARNOCK_TEST_ENV_${name} "${ARG_TEST_ENV}")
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
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${env}")
  endforeach()
endfunction()

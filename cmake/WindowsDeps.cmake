# Libraries of the Windows build. Header-only libraries come from the Debian packages through a
# folder of their own that holds links to just their folders, so the host's /usr/include never
# reaches the cross compiler. GoogleTest is compiled from Debian's source copy.
set(VARNOCK_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${VARNOCK_HEADER_ONLY_DIR})
foreach(folder nlohmann CLI date)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${VARNOCK_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
endforeach()

function(varnock_header_only_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${VARNOCK_HEADER_ONLY_DIR})
endfunction()
varnock_header_only_target(nlohmann_json::nlohmann_json)
varnock_header_only_target(CLI11::CLI11)
# Only date's headers: the compiled time-zone part is replaced by the embedded zone data.
varnock_header_only_target(date::date)
target_compile_definitions(date::date INTERFACE HAS_REMOTE_API=0 USE_OS_TZDB=0)

if(VARNOCK_BUILD_TESTS)
  set(VARNOCK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VARNOCK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Test code: -O1 compiles in about half the time of the Release flags (VarnockModule.cmake).
  target_compile_options(gtest PRIVATE -O1)
  target_compile_options(gtest_main PRIVATE -O1)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

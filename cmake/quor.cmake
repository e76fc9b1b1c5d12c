# Helpers that keep each folder's target definition to one line: a library is every
# source in its folder, a test executable is every test source in its folder.

function(quor_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(${name} ${scope} ${ARGN})
  endif()
endfunction()

# Fixtures in tests/support/ used by every test executable are header-only or plain
# sources there; fixtures that need a library (the test PKI needs the TLS layer, the test
# server peer needs the engine) live in tests/support/<layer>/ and become one static
# library each, which the test folders of that layer and the layers above link.
function(quor_test_support name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()

# clang uses a precompiled header through "-Xclang" options, whose paths ccache does not
# make relative to the checkout: every object compiled with one would then miss the cache
# in a clone in another folder. A plain -include finds <header>.pch by itself, and ccache
# handles its path (scripts/test has ccache hash the header's .sum, see pch_sums there).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

function(quor_tests name dir)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  # No absolute path of the checkout goes into a test object (see build_paths.hpp).
  file(RELATIVE_PATH data_dir ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_SOURCE_DIR}/tests/data)
  target_compile_definitions(${name} PRIVATE "QUOR_TEST_DATA_DIR=::quor::test::built_path(\"${data_dir}\")")
  # Parsing GoogleTest and GoogleMock costs seconds per test file; compiled once per test
  # executable they stop dominating a cold build (as on a fresh CI machine).
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> [["tests/support/build_paths.hpp"]])
  # With GoogleTest precompiled, gcc 12 inlines string concatenations differently and then
  # reports array bounds and overflows it imagines (known false positives of that release);
  # the instrumented build checks the tests' real bounds with AddressSanitizer.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow>)
  # Parameterised cases carry their own names: CTest uses them as they are, without the
  # printed parameter appended.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# Tells test executable <test> where <program> lies, as the macro <macro>: a path relative
# to the test's own folder, resolved when the test runs (see build_paths.hpp).
function(quor_test_program test macro program)
  target_compile_definitions(${test} PRIVATE
    "${macro}=::quor::test::built_path(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_CURRENT_BINARY_DIR}>\")")
  add_dependencies(${test} ${program})
endfunction()

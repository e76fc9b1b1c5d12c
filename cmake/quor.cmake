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

# Precompiled headers: the standard library and asio are parsed once per build rather than
# in every unit, where they cost a third of a unit's compile time and more. One header
# serves the project's own code and one the tests (with GoogleTest and GoogleMock); each is
# built by a target of one empty unit (quor_pch, quor_test_pch) whose compile definitions
# every unit using it also has: gcc takes a precompiled header only then.
set(quor_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <utility> <vector> <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp>)
file(WRITE ${CMAKE_BINARY_DIR}/quor_pch.cpp "// The unit that builds a precompiled header.\n")

# quor_precompile(<target>...): the targets' units use quor_pch.
function(quor_precompile)
  if(NOT TARGET quor_pch)
    add_library(quor_pch OBJECT ${CMAKE_BINARY_DIR}/quor_pch.cpp)
    target_link_libraries(quor_pch PRIVATE quor::asio)
    target_precompile_headers(quor_pch PRIVATE ${quor_pch_headers})
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type STREQUAL "INTERFACE_LIBRARY" OR reused OR target MATCHES "^quor(_test)?_pch$")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE quor::asio)
    target_precompile_headers(${target} REUSE_FROM quor_pch)
  endforeach()
endfunction()

# QUOR_TEST_PROGRAMS names the test programs to build (empty: every one): a build that runs
# only some of the tests (scripts/test's plain build) builds only their programs.
set(QUOR_TEST_PROGRAMS "" CACHE STRING "Test programs to build, a list (empty: all)")

# What every test unit is compiled with, the precompiled header's too.
function(quor_test_settings target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE quor::asio GTest::gtest GTest::gtest_main GTest::gmock)
  # No absolute path of the checkout goes into a test object (see build_paths.hpp).
  file(RELATIVE_PATH data_dir ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_SOURCE_DIR}/tests/data)
  target_compile_definitions(${target} PRIVATE "QUOR_TEST_DATA_DIR=::quor::test::built_path(\"${data_dir}\")")
  # With GoogleTest precompiled, gcc 12 inlines string concatenations differently and then
  # reports array bounds and overflows it imagines (known false positives of that release);
  # the instrumented build checks the tests' real bounds with AddressSanitizer.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow>)
  if(QUOR_FUZZ)
    # In the instrumented build a test unit needs the sanitizers only: no fuzz target links
    # one, so the fuzzers' coverage hooks would be wasted on it, and unoptimised it compiles
    # in half the time. The code under test keeps its optimisation and its hooks.
    target_compile_options(${target} PRIVATE -O0 -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# quor_tests(<program> <folder> [PER_CASE] <libraries>...): every test source in <folder> is
# one GoogleTest program. Each of its suites is one CTest test, <program>/<suite>, whose
# cases run in one process: a process of the instrumented build costs a good part of a
# second to start and to end (relocations, the leak check), more than most cases take, and
# a suite's cases hold together as they do in a run of the whole program. PER_CASE makes
# each case a CTest test of its own, run alone in a process. Every test is labelled with
# its program's name (ctest -L <program>).
function(quor_tests name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PER_CASE" "" "")
  if(QUOR_TEST_PROGRAMS AND NOT name IN_LIST QUOR_TEST_PROGRAMS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT TARGET quor_test_pch)
    # Parsing GoogleTest and GoogleMock costs seconds per test file; compiled once per build
    # they stop dominating a cold build (as on a fresh CI machine).
    add_library(quor_test_pch OBJECT ${CMAKE_BINARY_DIR}/quor_pch.cpp)
    quor_test_settings(quor_test_pch)
    target_precompile_headers(quor_test_pch PRIVATE ${quor_pch_headers}
      <gtest/gtest.h> <gmock/gmock.h> [["tests/support/build_paths.hpp"]])
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  quor_test_settings(${name})
  target_precompile_headers(${name} REUSE_FROM quor_test_pch)
  if(arg_PER_CASE)
    # Parameterised cases carry their own names: CTest uses them as they are, without the
    # printed parameter appended.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS ${name})
  else()
    # The program lists its suites once it is linked; CTest reads the list when it runs.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D program=$<TARGET_FILE:${name}> -D name=${name} -D out=${suites_file}
              -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
      VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
    file(WRITE ${include_file}
      "if(EXISTS \"${suites_file}\")\n"
      "  include(\"${suites_file}\")\n"
      "else()\n"
      "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()

# Tells test executable <test> where <program> lies, as the macro <macro>: a path relative
# to the test's own folder, resolved when the test runs (see build_paths.hpp).
function(quor_test_program test macro program)
  if(NOT TARGET ${test})
    return()
  endif()
  target_compile_definitions(${test} PRIVATE
    "${macro}=::quor::test::built_path(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_CURRENT_BINARY_DIR}>\")")
  add_dependencies(${test} ${program})
endfunction()

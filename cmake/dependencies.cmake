# External libraries, all from Debian's packages. Each becomes an imported target
# named quor::<lib> so the rest of the build does not care where it came from.

find_package(PkgConfig REQUIRED)

# mbedTLS: our patched build of Debian's source package (scripts/build-mbedtls), never
# the system copy, so every target sees the same certificate-time parsing. Work trees may
# share one build through QUOR_DEPS_DIR; a fresh clone uses <repo>/.deps. The instrumented
# build (QUOR_FUZZ) links the instrumented copy (scripts/build-mbedtls --fuzz), so the
# sanitizers and the fuzzers' coverage reach inside mbedTLS and our patches too.
if(DEFINED ENV{QUOR_DEPS_DIR})
  set(quor_deps_dir "$ENV{QUOR_DEPS_DIR}")
else()
  set(quor_deps_dir "${CMAKE_SOURCE_DIR}/.deps")
endif()
if(QUOR_FUZZ)
  if(DEFINED ENV{QUOR_MBEDTLS_FUZZ_PREFIX})
    set(quor_mbedtls_default "$ENV{QUOR_MBEDTLS_FUZZ_PREFIX}")
  else()
    set(quor_mbedtls_default "${quor_deps_dir}/mbedtls-fuzz")
  endif()
  set(QUOR_MBEDTLS_FUZZ_PREFIX "${quor_mbedtls_default}" CACHE PATH "Prefix of the instrumented mbedTLS build")
  set(quor_mbedtls "${QUOR_MBEDTLS_FUZZ_PREFIX}")
  set(quor_mbedtls_hint "scripts/build-mbedtls --fuzz")
else()
  if(DEFINED ENV{QUOR_MBEDTLS_PREFIX})
    set(quor_mbedtls_default "$ENV{QUOR_MBEDTLS_PREFIX}")
  else()
    set(quor_mbedtls_default "${quor_deps_dir}/mbedtls")
  endif()
  set(QUOR_MBEDTLS_PREFIX "${quor_mbedtls_default}" CACHE PATH "Prefix of the mbedTLS build to use")
  set(quor_mbedtls "${QUOR_MBEDTLS_PREFIX}")
  set(quor_mbedtls_hint "scripts/build-mbedtls")
endif()
if(NOT EXISTS "${quor_mbedtls}/include/mbedtls/ssl.h"
   OR NOT EXISTS "${quor_mbedtls}/lib/libmbedtls.a")
  message(FATAL_ERROR "mbedTLS not found in ${quor_mbedtls}: run ${quor_mbedtls_hint}")
endif()
find_package(Threads REQUIRED)
add_library(quor::mbedtls INTERFACE IMPORTED)
target_include_directories(quor::mbedtls SYSTEM INTERFACE ${quor_mbedtls}/include)
target_link_libraries(quor::mbedtls INTERFACE
  ${quor_mbedtls}/lib/libmbedtls.a
  ${quor_mbedtls}/lib/libmbedx509.a
  ${quor_mbedtls}/lib/libmbedcrypto.a
  Threads::Threads)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_library(quor::lz4 ALIAS PkgConfig::LZ4)

find_path(QUOR_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(quor::asio INTERFACE IMPORTED)
target_include_directories(quor::asio INTERFACE ${QUOR_ASIO_INCLUDE})
target_compile_definitions(quor::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Left to itself, asio decides in each unit whether std::aligned_alloc exists from macros of
# the standard library, which a unit that includes asio before any standard header has not
# seen yet. Such a unit allocates handler memory with operator new while the others free it
# with free(). The answer is found once here and given to every unit; the test
# asio_configuration_is_the_same_in_every_unit catches a unit that decides otherwise.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <cstdlib>
int main() { void* p = std::aligned_alloc(64, 64); std::free(p); return 0; }" QUOR_HAVE_STD_ALIGNED_ALLOC)
if(QUOR_HAVE_STD_ALIGNED_ALLOC)
  target_compile_definitions(quor::asio INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
else()
  target_compile_definitions(quor::asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC=1)
endif()

find_package(Threads REQUIRED)

# Binary property lists (keyed archives of provider configurations) through libplist.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
add_library(quor::plist ALIAS PkgConfig::PLIST)

# nlohmann-json is header-only.
find_package(nlohmann_json 3 REQUIRED)

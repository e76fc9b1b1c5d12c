# External libraries, all from Debian's packages. Each becomes an imported target
# named quor::<lib> so the rest of the build does not care where it came from.

find_package(PkgConfig REQUIRED)

# mbedTLS: our patched build of Debian's source package (scripts/build-mbedtls), never
# the system copy, so every target sees the same certificate-time parsing. Work trees may
# share one build through QUOR_DEPS_DIR; a fresh clone uses <repo>/.deps.
if(DEFINED ENV{QUOR_MBEDTLS_PREFIX})
  set(quor_mbedtls_default "$ENV{QUOR_MBEDTLS_PREFIX}")
elseif(DEFINED ENV{QUOR_DEPS_DIR})
  set(quor_mbedtls_default "$ENV{QUOR_DEPS_DIR}/mbedtls")
else()
  set(quor_mbedtls_default "${CMAKE_SOURCE_DIR}/.deps/mbedtls")
endif()
set(QUOR_MBEDTLS_PREFIX "${quor_mbedtls_default}" CACHE PATH "Prefix of the mbedTLS build to use")
if(NOT EXISTS "${QUOR_MBEDTLS_PREFIX}/include/mbedtls/ssl.h"
   OR NOT EXISTS "${QUOR_MBEDTLS_PREFIX}/lib/libmbedtls.a")
  message(FATAL_ERROR "mbedTLS not found in ${QUOR_MBEDTLS_PREFIX}: run scripts/build-mbedtls")
endif()
find_package(Threads REQUIRED)
add_library(quor::mbedtls INTERFACE IMPORTED)
target_include_directories(quor::mbedtls SYSTEM INTERFACE ${QUOR_MBEDTLS_PREFIX}/include)
target_link_libraries(quor::mbedtls INTERFACE
  ${QUOR_MBEDTLS_PREFIX}/lib/libmbedtls.a
  ${QUOR_MBEDTLS_PREFIX}/lib/libmbedx509.a
  ${QUOR_MBEDTLS_PREFIX}/lib/libmbedcrypto.a
  Threads::Threads)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_library(quor::lz4 ALIAS PkgConfig::LZ4)

find_path(QUOR_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(quor::asio INTERFACE IMPORTED)
target_include_directories(quor::asio INTERFACE ${QUOR_ASIO_INCLUDE})
target_compile_definitions(quor::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)

# External libraries, all from Debian's packages. Each becomes an imported target
# named quor::<lib> so the rest of the build does not care where it came from.

find_package(PkgConfig REQUIRED)

# mbedTLS: a locally built copy (see scripts/build-mbedtls) is preferred when present.
set(QUOR_MBEDTLS_PREFIX "${CMAKE_SOURCE_DIR}/.deps/mbedtls" CACHE PATH "Prefix of the mbedTLS build to use")
find_path(QUOR_MBEDTLS_INCLUDE mbedtls/ssl.h HINTS ${QUOR_MBEDTLS_PREFIX}/include)
find_library(QUOR_MBEDTLS_LIB NAMES libmbedtls.a mbedtls HINTS ${QUOR_MBEDTLS_PREFIX}/lib)
find_library(QUOR_MBEDX509_LIB NAMES libmbedx509.a mbedx509 HINTS ${QUOR_MBEDTLS_PREFIX}/lib)
find_library(QUOR_MBEDCRYPTO_LIB NAMES libmbedcrypto.a mbedcrypto HINTS ${QUOR_MBEDTLS_PREFIX}/lib)
if(NOT QUOR_MBEDTLS_INCLUDE OR NOT QUOR_MBEDTLS_LIB)
  message(FATAL_ERROR "mbedTLS not found: run scripts/setup")
endif()
add_library(quor::mbedtls INTERFACE IMPORTED)
target_include_directories(quor::mbedtls INTERFACE ${QUOR_MBEDTLS_INCLUDE})
target_link_libraries(quor::mbedtls INTERFACE ${QUOR_MBEDTLS_LIB} ${QUOR_MBEDX509_LIB} ${QUOR_MBEDCRYPTO_LIB})

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_library(quor::lz4 ALIAS PkgConfig::LZ4)

find_path(QUOR_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(quor::asio INTERFACE IMPORTED)
target_include_directories(quor::asio INTERFACE ${QUOR_ASIO_INCLUDE})
target_compile_definitions(quor::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)

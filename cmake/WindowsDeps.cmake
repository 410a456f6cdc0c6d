# Imported targets over the prefix scripts/windows-deps made (static
# libraries), named as the Linux build's packages name them.
if(NOT WM_WINDOWS_DEPS OR NOT EXISTS "${WM_WINDOWS_DEPS}/lib/libssl.a")
  message(FATAL_ERROR "WICKMERE_WINDOWS_DEPS must name the prefix scripts/windows-deps printed")
endif()
set(_d ${WM_WINDOWS_DEPS})

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${_d}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${_d}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${_d}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${_d}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt")

add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${_d}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# Boost from Debian's headers: Asio and Beast are header-only, and JSON is
# compiled into the program from its src.hpp (platform/windows/boost_json.cpp).
add_library(Boost::json INTERFACE IMPORTED)
set_target_properties(Boost::json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_d}/include)

add_library(GTest::gtest STATIC IMPORTED)
set_target_properties(GTest::gtest PROPERTIES IMPORTED_LOCATION ${_d}/lib/libgtest.a
  INTERFACE_INCLUDE_DIRECTORIES ${_d}/include INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(GTest::gtest_main STATIC IMPORTED)
set_target_properties(GTest::gtest_main PROPERTIES IMPORTED_LOCATION ${_d}/lib/libgtest_main.a
  INTERFACE_LINK_LIBRARIES GTest::gtest)
add_library(GTest::gmock STATIC IMPORTED)
set_target_properties(GTest::gmock PROPERTIES IMPORTED_LOCATION ${_d}/lib/libgmock.a
  INTERFACE_LINK_LIBRARIES GTest::gtest)

# Third-party pieces, all from Debian packages: Boost.Beast (HTTP request parsing, header-only),
# nlohmann/json (the hello), and on POSIX OpenSSL (libcrypto for SHA-1, libssl for TLS).
if(CMAKE_CROSSCOMPILING AND WIN32)
  # Header-only libraries reach the cross compiler through a folder of links, so that the
  # Linux system include directory never lands on its search path.
  set(VESKAR_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
  file(MAKE_DIRECTORY ${VESKAR_HEADER_LINKS})
  foreach(dir boost nlohmann)
    if(NOT EXISTS ${VESKAR_HEADER_LINKS}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${VESKAR_HEADER_LINKS}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(veskar_third_party INTERFACE)
  target_include_directories(veskar_third_party SYSTEM INTERFACE ${VESKAR_HEADER_LINKS})
else()
  find_package(Boost 1.74 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
  add_library(veskar_third_party INTERFACE)
  target_link_libraries(veskar_third_party INTERFACE Boost::headers nlohmann_json::nlohmann_json)
endif()

# Build-time generator: writes the trusted root certificate authorities (a PEM bundle) into a C++
# source as a byte array. Usage: cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P pem_embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "the root certificate bundle ${IN} is empty")
endif()
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}: the root certificate authorities the HTTP client trusts.\n"
"#include <cstddef>\n"
"#include <string_view>\n"
"namespace zrv::build {\n"
"namespace {\n"
"const unsigned char kBytes[] = {\n${bytes}\n};\n"
"}  // namespace\n"
"std::string_view root_certificates_pem() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n"
"}  // namespace zrv::build\n")
file(RENAME "${OUT}.tmp" "${OUT}")

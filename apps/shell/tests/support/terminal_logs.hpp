#pragma once
// Log files as the terminals write them: texts in the code pages the fixtures use, UTF-16LE with its
// byte-order mark, and file ages for the newest-first order.
#include <chrono>
#include <filesystem>
#include <string>

// Code-page bytes of the fixtures' texts: 936 (GBK) "黄金EA" and "交易记录_黄金.csv", 1251 "Советник".
#define ZRV_GBK_GOLD_EA \
  "\xBB\xC6\xBD\xF0"    \
  "EA"
#define ZRV_GBK_FILE_NAME            \
  "\xBD\xBB\xD2\xD7\xBC\xC7\xC2\xBC" \
  "_"                                \
  "\xBB\xC6\xBD\xF0"                 \
  ".csv"
#define ZRV_CP1251_ADVISER "\xD1\xEE\xE2\xE5\xF2\xED\xE8\xEA"

namespace zrv::test {

// UTF-16LE bytes of a text (BMP only is enough for the fixtures), with the byte-order mark.
inline std::string utf16le_with_bom(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Gives the file a last-write time `minutes_old` minutes ago.
inline void set_age(const std::filesystem::path& p, int minutes_old) {
  std::filesystem::last_write_time(p,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes_old));
}

}  // namespace zrv::test

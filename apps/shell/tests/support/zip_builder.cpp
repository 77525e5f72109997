#include "support/zip_builder.hpp"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <stdexcept>

namespace zrv::test {

namespace {
// A placeholder of the same length as `name`, unique per index, made of safe characters.
std::string placeholder(std::size_t index, std::size_t length) {
  std::string p = "Q" + std::to_string(index) + "Z";
  if (p.size() > length) throw std::runtime_error("entry name too short for its placeholder");
  p.append(length - p.size(), 'q');
  return p;
}
constexpr time_t kEntryTime = 1795168800;  // 2026-11-20 08:00 UTC

// Sets the method number of the entry `name` in its local and central headers. A libzip built without
// bzip2 cannot write such an entry; a stored one with the number changed is refused the same way,
// before any data is read.
void set_method(const std::filesystem::path& path, const std::string& name, std::uint16_t method) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    bytes = buf.str();
  }
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  int patched = 0;
  // Local header: name length at 26, name at 30, method at 8; central header: 28, 46 and 10.
  for (const auto& [sig, len_at, name_at, method_at] : {std::tuple{std::string("PK\x03\x04", 4), 26u, 30u, 8u},
                                                        std::tuple{std::string("PK\x01\x02", 4), 28u, 46u, 10u}}) {
    for (std::size_t pos = 0; (pos = bytes.find(sig, pos)) != std::string::npos; pos += 4) {
      if (pos + name_at > bytes.size() || bytes.compare(pos + name_at, u16(pos + len_at), name) != 0 ||
          u16(pos + len_at) != name.size())
        continue;
      bytes[pos + method_at] = static_cast<char>(method & 0xFF);
      bytes[pos + method_at + 1] = static_cast<char>(method >> 8);
      ++patched;
    }
  }
  if (patched != 2) throw std::runtime_error("headers of " + name + " not found");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Gives every entry its real name in place of its placeholder, wherever the archive holds it, in one
// pass over the archive's bytes (an archive of thousands of entries is read and written once).
void patch_placeholders(const std::filesystem::path& path,
                        const std::map<std::size_t, std::pair<std::string, std::string>>& renames) {
  if (renames.empty()) return;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    bytes = buf.str();
  }
  std::set<std::size_t> found;
  for (std::size_t pos = 0; (pos = bytes.find('Q', pos)) != std::string::npos; ++pos) {
    std::size_t end = pos + 1;
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
    if (end == pos + 1 || end - pos > 20 || end >= bytes.size() || bytes[end] != 'Z') continue;
    const auto it = renames.find(std::stoull(bytes.substr(pos + 1, end - pos - 1)));
    if (it == renames.end() || bytes.compare(pos, it->second.first.size(), it->second.first) != 0) continue;
    bytes.replace(pos, it->second.second.size(), it->second.second);  // of the same length
    found.insert(it->first);
    pos += it->second.second.size() - 1;
  }
  if (found.size() != renames.size()) throw std::runtime_error("placeholder not found");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip writes no file for an empty archive: the end-of-directory record alone.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return;
  }
  zip_t* za = nullptr;
#ifdef _WIN32
  // zip_open takes a narrow (ANSI) name there: the archive is written through a wide-name source.
  zip_error_t ze;
  zip_error_init(&ze);
  if (zip_source_t* src = zip_source_win32w_create(path.c_str(), 0, 0, &ze)) {
    za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
    if (!za) zip_source_free(src);
  }
  zip_error_fini(&ze);
#else
  int err = 0;
  za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
#endif
  if (!za) throw std::runtime_error("zip_open failed");
  std::map<std::size_t, std::pair<std::string, std::string>> renames;  // by entry index
  std::vector<std::string> bzip2_names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string name = e.name;
    bool needs_patch = name.size() >= 3;
    if (needs_patch) {
      name = placeholder(i, e.name.size());
      if (!e.name.empty() && (e.name.back() == '/')) name.back() = '/';
      renames.emplace(i, std::pair{name, e.name});
    }
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    const bool bzip2_later = e.bzip2 && !zip_compression_method_supported(ZIP_CM_BZIP2, 1);
    if (bzip2_later) bzip2_names.push_back(e.name);
    zip_int32_t method = e.bzip2 && !bzip2_later ? ZIP_CM_BZIP2 : (e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    if (zip_set_file_compression(za, idx, method, 0) != 0) throw std::runtime_error("compression");
    if (e.encrypted && zip_file_set_encryption(za, idx, ZIP_EM_AES_256, "secret") != 0)
      throw std::runtime_error(std::string("encryption: ") + zip_strerror(za));
    // A fixed time stamp: the same entries always give the same bytes (and the same digest).
    if (zip_file_set_mtime(za, idx, kEntryTime, 0) != 0) throw std::runtime_error("mtime");
    if (e.symlink) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
  patch_placeholders(path, renames);
  for (const auto& name : bzip2_names) set_method(path, name, ZIP_CM_BZIP2);
}

bool patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to, int count) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  in.close();
  bool found = false;
  std::size_t pos = 0;
  while (count != 0 && (pos = bytes.find(from, pos)) != std::string::npos) {
    bytes.replace(pos, from.size(), to);
    pos += to.size();
    found = true;
    if (count > 0) --count;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return found;
}

}  // namespace zrv::test

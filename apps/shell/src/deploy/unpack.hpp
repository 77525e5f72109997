#pragma once
// Unpacking a verified package (a zip archive) into a job's stage folder, the package's own manifest
// "zarvio-manifest.json", and the test of the assets it declares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deploy/deploy_folders.hpp"
#include "record/record.hpp"

namespace zrv {

inline constexpr std::string_view kInnerManifestName = "zarvio-manifest.json";

struct PackageFileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const PackageFileEntry&) const = default;
};

struct PackageAssetEntry {
  std::string path;
  DeployType type = DeployType::Indicator;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const PackageAssetEntry&) const = default;
};

struct PackageInnerManifest {
  std::uint32_t package_version = 0;
  std::string indicator_id;
  std::string version;
  std::vector<PackageFileEntry> files;
  std::vector<std::string> preserve_files;
  std::vector<DeployType> deploy_types;
  std::vector<PackageAssetEntry> assets;
  bool operator==(const PackageInnerManifest&) const = default;
};

const record::Schema& record_schema(record::Tag<PackageFileEntry>);
const record::Schema& record_schema(record::Tag<PackageAssetEntry>);
const record::Schema& record_schema(record::Tag<PackageInnerManifest>);

// Reads the text of an inner manifest; throws record::RecordError.
PackageInnerManifest read_package_inner_manifest(std::string_view text);

// Ceilings of one unpacking, against archives that expand to absurd sizes. The byte ceiling is checked
// against the sizes the archive declares and against the bytes actually written.
struct UnpackLimits {
  std::uint64_t max_total_bytes = 1ull << 30;  // 1 GiB
  std::uint64_t max_entries = 20000;
  // Asked with each entry that is to be written (its name, its path below the stage) before anything of
  // it is: what it throws ends the unpacking there, as an entry refused by the archive does.
  std::function<void(std::string_view name, const std::filesystem::path& rel)> check_entry = {};
};

// True when no component of an entry name is one Windows cannot hold as a file or folder name: none
// holds a control character or one of < > : " | ? *, none is a device name (CON, NUL, COM1, ... with
// or without an extension), none is made of dots other than "." and "..", and none ends in a dot or a
// blank.
bool windows_can_hold_entry_name(std::string_view name);

// True when an entry name may be written below the stage folder: no NUL, no drive, UNC or leading
// separator, no ".." above the top, and a name Windows can hold.
bool is_safe_entry_name(std::string_view name);

// The size and SHA-256 of each file an unpacking wrote, by unpacked_file_key of its path below the stage.
struct UnpackedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};
using UnpackedFiles = std::unordered_map<std::string, UnpackedFile>;
// The key of a path relative to the stage: its "/"-separated text, without letter case on Windows (where
// names differing only in case are one file).
std::string unpacked_file_key(const std::filesystem::path& rel);

// Unpacks `package` into the existing folder `stage`. Unsafe names and link entries are skipped; those
// whose names Windows cannot hold (the other names stay inside the stage all the same) are named in
// `left_out`, when given, in archive order, each once. The
// entries' data is written by several threads (a later entry of the same name still replaces an
// earlier one). An entry refused before its data is read (encrypted, an unsupported method, a folder
// that cannot be made) leaves the entries before it written and none after it.
// Returns the last inner manifest that read successfully, or the empty one; `files`, when given,
// receives the size and digest of every file written.
// Throws AppError: file errors converted by kind; DeployUnzipFailed for a damaged archive, an encrypted
// entry, an unsupported compression method, or an archive above `limits`; SystemIo "Invalid checksum"
// or "corrupt deflate stream" for damaged entry data.
PackageInnerManifest extract_package(const std::filesystem::path& package, const std::filesystem::path& stage,
                                     const UnpackLimits& limits = {}, UnpackedFiles* files = nullptr,
                                     std::vector<std::string>* left_out = nullptr);

// Throws AppError DeployInvalidPath for the first asset whose path holds forbidden segments or lies
// outside its kind's folder.
void check_package_assets(const std::vector<PackageAssetEntry>& assets);

}  // namespace zrv

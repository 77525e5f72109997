#pragma once
// manifest.json in the data folder: the last catalogue document received, with when it arrived, its
// version tag and whether its signature was verified.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/catalogue.hpp"
#include "manifest/manifest_fetch.hpp"

namespace zrv {

// The largest manifest.json the program writes, and so the largest it reads. The file holds a catalogue
// received within kCatalogueReplyLimit in the indented form, which gives every value a line of its own
// with its indentation and writes out the members a document may leave out: a quarter more than the
// compact document for items of the usual shape, twice as much only for a document made mostly of empty
// or one-letter values. A catalogue whose file would pass this is not kept (the write fails with
// ManifestParseError and the previous file stays), so the reader never refuses a file the program
// wrote; a larger file is damaged or another program's, and is set aside.
inline constexpr std::uint64_t kManifestCacheFileLimit = 2 * kCatalogueReplyLimit;

// data_dir / "manifest.json"; creates data_dir with its parents on every call (SettingsIo on failure).
std::filesystem::path manifest_cache_path(const std::filesystem::path& data_dir);

// The envelope in manifest.json, or nothing when the file does not exist. A file that cannot be read
// or is not UTF-8 fails with the file-system mapping of its error (SystemIo "stream did not contain
// valid UTF-8"), one that does not hold a valid envelope with ManifestParseError and the reader's
// message; so does a data folder that cannot be created (SettingsIo).
std::optional<ManifestCacheEnvelope> read_manifest_cache(const std::filesystem::path& data_dir);
// The same, shared and null for no cache, for the catalogue's loader: an unusable file is logged as a
// warning, renamed to "manifest.json.bad" (replacing an older one) and counts as no cache, so it never
// blocks later loads. The envelope last read is kept in memory and handed out again while
// manifest.json keeps its identity (size, times, file number), or, when it changed, while its content
// is the same; a file changed in any other way is read and parsed anew.
std::shared_ptr<const ManifestCacheEnvelope> read_manifest_cache_shared(const std::filesystem::path& data_dir);
// Lets go of the envelope kept in memory: the next read_manifest_cache_shared reads the file again.
void forget_kept_manifest_cache();

// Writes the envelope in the pretty form through a temporary file in the data folder renamed over
// manifest.json, so a failed write leaves the previous file intact. Throws AppError (SettingsIo for the
// folder, else the file-system mapping).
void write_manifest_cache(const std::filesystem::path& data_dir, const std::string& fetched_at, const std::string& etag,
                          bool signature_verified, const Manifest& body);
// The same, and the envelope written is what read_manifest_cache_shared hands out next while the file
// stays as written, so a document just received is not read and parsed back. The file is written in
// pieces as its text is made; with `body_compact`, the compact form of the body (the page's reply) is
// made in the same pass and handed to it in pieces, in order, as the file's pieces are written.
using CompactSink = std::function<void(std::string_view)>;
std::shared_ptr<const ManifestCacheEnvelope> write_manifest_cache_shared(const std::filesystem::path& data_dir,
                                                                         ManifestCacheEnvelope envelope,
                                                                         const CompactSink& body_compact = {});

// The same in the program's data folder (data_root_dir(); SettingsIo when it cannot be named).
std::filesystem::path manifest_cache_path();
std::optional<ManifestCacheEnvelope> read_manifest_cache();
void write_manifest_cache(const std::string& fetched_at, const std::string& etag, bool signature_verified,
                          const Manifest& body);

}  // namespace zrv

#pragma once
// Copying one file over another: the program's one copy helper.
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/owned_file.hpp"

namespace zrv {

// The copy is written under the target's name followed by this and a random part, in the target's
// folder, and takes the target's name only once it is whole.
inline constexpr std::string_view kCopyPartSuffix = ".zrv-copy-";

// Copies the file `from` to `to`, replacing `to` when it exists. Whole or not at all: the bytes go to a
// file beside `to` that is renamed over it once complete, so a failure leaves `to` as it was and no
// partial file behind (a link at `to` is replaced, never written through). A read-only `to` is replaced
// all the same (the copy keeps `from`'s attributes), so `to` must be a file the program owns or has kept
// a copy of. Only a plain file is copied: anything else at `from` (a folder: is_a_directory; a link,
// FIFO, socket or device: operation_not_supported) is refused at once, told by the open file, and a FIFO
// is never waited on. Another program holding either file for a moment (a sharing violation or access denied on
// Windows) is waited out for up to kHeldFileWait (util/owned_file.hpp). Sets `ec` on failure; a
// full disk or used-up quota is reported as such (no_space_on_device, EDQUOT; ERROR_DISK_FULL on
// Windows), never as a plain input/output error. std::filesystem's own copy cannot be used for this:
// libstdc++ reports a full disk as EIO and leaves the partial target, and MinGW's refuses any existing
// target on Windows whatever the options say.
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// copy_file_replacing in two steps, for many copies flushed together (a FlushBatch of the copies made):
// `copy_beside` writes `from`'s bytes into a new file beside `to`, named as a half-made copy, without
// flushing it, and returns its path (empty, with `ec` set and nothing left, on failure); once it is on the
// disk, `put_copy_in_place` gives it `to`'s name as copy_file_replacing does (on failure it is removed).
// `drop_copy` removes one that is not put in place.
std::filesystem::path copy_beside(const std::filesystem::path& from, const std::filesystem::path& to,
                                  std::error_code& ec);
void put_copy_in_place(const std::filesystem::path& part, const std::filesystem::path& to, std::error_code& ec);
void drop_copy(const std::filesystem::path& part) noexcept;

// copy_beside, put_copy_in_place and drop_copy with each file named inside an open folder (AT_FDCWD, or
// a null handle on Windows: `from` is a path; no link followed): the copy is made in `to_dir` and its
// name inside it returned. `shown_to` names the target for the flush observer.
std::filesystem::path copy_beside_at(OpenFolder from_dir, const std::filesystem::path& from, OpenFolder to_dir,
                                     const std::filesystem::path& to, std::error_code& ec);
void put_copy_in_place_at(OpenFolder dir, const std::filesystem::path& part, const std::filesystem::path& to,
                          const std::filesystem::path& shown_to, std::error_code& ec);
void drop_copy_at(OpenFolder dir, const std::filesystem::path& part) noexcept;

// The same with each file named by an open folder and a name inside it (AT_FDCWD, or a null handle on
// Windows: `from` is a path): nothing is looked up by a path text again, and a link at either name is not
// followed. `shown_to` names the target for the flush observer.
void copy_file_replacing_at(OpenFolder from_dir, const std::filesystem::path& from, OpenFolder to_dir,
                            const std::filesystem::path& to, const std::filesystem::path& shown_to,
                            std::error_code& ec);
// remove_copy_leftovers for targets of the folder open as `dir`, named by `names`.
void remove_copy_leftovers_at(OpenFolder dir, const std::set<std::filesystem::path::string_type>& names);

// Removes the half-made copies that a process ended during copy_file_replacing left beside any of
// `targets` (regular files named "<target's name>.zrv-copy-<random>"). Each folder is listed once.
// Never fails.
void remove_copy_leftovers(const std::vector<std::filesystem::path>& targets);

}  // namespace zrv

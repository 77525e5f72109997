#pragma once
// Files the program itself owns (what it deployed, its backups, its stage folders) and the short holds
// other programs put on them: a virus scanner or the search indexer opens every new or changed file for
// a moment, and on Windows that makes a copy, replace or delete fail until it lets go.
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

namespace zrv {

// How long a copy or delete waits out such a hold: a scanner's lasts up to a few seconds. A running
// terminal holds its files for as long as it runs; it is refused before any file is touched.
inline constexpr std::chrono::milliseconds kHeldFileWait{5000};

// True for the errors a passing hold gives: on Windows a sharing or lock violation, a file mapped by
// another program, or access denied (what a replace or delete meets while another program has the file
// open without delete sharing); elsewhere "busy" (EBUSY, ETXTBSY). Only the system's own codes count:
// remove_owned_file and rename_owned_file call the system so that they get them.
bool is_held_file_error(const std::error_code& ec) noexcept;

// True for a sharing violation alone (Windows): what opening a folder meets while another program has it
// open to move, rename or delete it (Explorer during a move, a sync client applying a rename).
bool is_sharing_violation(const std::error_code& ec) noexcept;

// Runs `attempt` until it succeeds, fails with an error `passing` does not take for a passing hold, or
// `bound` has passed since the first try; the last attempt's error is returned. Waits grow from a few
// milliseconds to 50 ms.
std::error_code retry_while_held(std::chrono::milliseconds bound, const std::function<std::error_code()>& attempt,
                                 bool (*passing)(const std::error_code&) noexcept = is_held_file_error);

// Windows: takes the read-only attribute off the file or folder at `path` (a link is left as it is), so that the
// program can replace or delete it; nothing when it has none. Call it only for what the program owns or is about to
// replace after keeping a copy. Elsewhere nothing: a file's mode does not stop its folder's owner from replacing or
// deleting it.
void clear_read_only(const std::filesystem::path& path) noexcept;

// Deletes a file (or a link, never what it leads to) that the program owns: the read-only attribute is
// cleared first and a passing hold is waited out (kHeldFileWait). A missing file is no error. Returns
// whether a file was deleted; `ec` is set on failure.
bool remove_owned_file(const std::filesystem::path& path, std::error_code& ec);

// Renames a file the program owns (a finished copy to its final name), waiting out a passing hold on it
// (kHeldFileWait): a scanner opens a new file as soon as it is written. Sets `ec` on failure.
void rename_owned_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Renames `from` to `to` (a file there is replaced) when both lie on one volume, and only then: where the
// rename would have to copy, it fails with an error that is_other_volume takes and nothing moves. The
// standard library's rename copies on Windows (MinGW passes MOVEFILE_COPY_ALLOWED), and such a copy
// reaches the disk unflushed: a move of a terminal's files goes through this call, and a caller that
// meets another volume copies the flushed way (copy_file_replacing). No hold is waited out.
void rename_in_volume(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Whether `ec` says a rename cannot cross from one volume to another (EXDEV; ERROR_NOT_SAME_DEVICE).
bool is_other_volume(const std::error_code& ec) noexcept;

// Renames `from` over `to` (replacing it) in one try, without waiting out a hold: for a caller that
// must not wait, such as the log's rotation, which holds every thread that logs meanwhile. Returns the
// system's error.
std::error_code rename_file_once(const std::filesystem::path& from, const std::filesystem::path& to);

// An open folder that names are looked up in: its descriptor (POSIX; AT_FDCWD: a name is a path) or its
// handle (Windows, a HANDLE; null: a name is a path).
#ifdef _WIN32
using OpenFolder = void*;
#else
using OpenFolder = int;
#endif

// The same calls with each name inside an open folder instead of a path text: nothing is looked up
// through the folders above again, and a link at the name is the link's own. `shown_from` is what the
// rename hook is told.
bool remove_owned_file_at(OpenFolder dir, const std::filesystem::path& leaf, std::error_code& ec);
void rename_in_volume_at(OpenFolder from_dir, const std::filesystem::path& from, OpenFolder to_dir,
                         const std::filesystem::path& to, std::error_code& ec);
void rename_owned_file_at(OpenFolder from_dir, const std::filesystem::path& from, OpenFolder to_dir,
                          const std::filesystem::path& to, const std::filesystem::path& shown_from,
                          std::error_code& ec);

// Called with the file before each rename_owned_file: tests put a scanner's hold on it there. Returns the
// previous hook; an empty function removes it.
using OwnedRenameHook = std::function<void(const std::filesystem::path& from)>;
OwnedRenameHook set_owned_rename_hook(OwnedRenameHook fn);

}  // namespace zrv

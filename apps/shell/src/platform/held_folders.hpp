#pragma once
// The folders one change of a terminal's files acts in (a deploy, an update, an uninstall, a roll-back,
// a prune, and the recovery of each), found once when the change plans and held open until it ends.
//
// A path text is a question asked again at every use: a folder on the way swapped for a link between
// the plan and the write sends the write elsewhere. So a change holds each folder it writes in or
// deletes from, and every file operation it makes names the file through the held folder and one leaf
// name, never by its path text again:
// - on Linux every act is a system call relative to the held folder's descriptor (openat, mkdirat,
//   renameat, unlinkat, fstatat; the leaf never followed): no name of the file system's own such as /proc
//   is needed, so a change runs the same in a container or sandbox without one;
// - on Windows every act is a native call relative to the held folder's handle (NtCreateFile with the
//   folder as the root of the leaf's name, the leaf opened as itself when it is a link or junction; a
//   rename and a delete through a handle so opened): a drive letter or junction above the data folder
//   pointed elsewhere, or a held folder made a junction, redirects nothing. Each held folder, and every
//   folder on the way from the root down to it (a junction's own object included), is also open without
//   delete sharing, so none of them can be renamed, deleted or swapped while the change runs.
// The links and junctions the trader made (MQL4 moved to another drive, an Indicators folder shared
// between terminals) are followed when the change plans; a folder the change makes or first meets later
// is taken only as a plain folder. Before each step, and at the end, the change checks that each held
// folder still is what its planned path reaches: a folder swapped meanwhile stops the change, whose undo
// acts inside the held folders. A change of many folders keeps a bounded number of them open at once
// (Linux; a Windows process may hold millions of handles): one let go is found again inside its parent,
// and only as the very folder it was.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/file_presence.hpp"
#include "util/file_identity.hpp"

namespace zrv {

enum class GateRoot {
  Terminal,  // the terminal's data folder, or a path below it
  Program,   // strictly below one of the program's folders (its backups, its undo copies)
};

enum class GateVerdict {
  Inside,
  Outside,
  CannotTell,  // a part of the way could not be read (an I/O error, a volume gone)
};

// What a folder is, whatever its path: its volume and its number there (device and inode on POSIX; the
// volume's serial number and the file index on Windows).
struct FolderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A held folder as a journal keeps it: its planned path and its identity.
struct HeldFolderRecord {
  std::filesystem::path path;
  FolderIdentity identity;
};

// How `hold` takes the folders on the way.
enum class LinksOnTheWay {
  Followed,  // the trader's links and junctions: a change that plans now
  Refused,   // none: a journal of an earlier version, which refused links, is recovered as it planned
};

class HeldFolders {
 public:
  // The gate: holds the terminal's data folder (a link at its own path followed) and each of the
  // program's folders that exists. Throws AppError: DeployDataDirUnresolved naming `data_dir` (with the
  // system's text) when the terminal's data folder cannot be opened.
  HeldFolders(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& program_folders,
              LinksOnTheWay links = LinksOnTheWay::Followed);
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // Whether `p` lies inside the root: below the data folder or one of the program's folders as
  // written (no ".." part; the links on the way are the trader's and are followed), or, with every
  // link and ".." resolved, below what they resolve to (only this with LinksOnTheWay::Refused).
  GateVerdict judge(const std::filesystem::path& p, GateRoot root) const;
  bool admits(const std::filesystem::path& p, GateRoot root) const { return judge(p, root) == GateVerdict::Inside; }
  // `p` as given when it lies inside; else throws AppError: DeployInvalidPath "'<p>' lies outside the
  // terminal's data folder" (or "... outside the program's folders"), SystemIo when it cannot tell.
  const std::filesystem::path& check(const std::filesystem::path& p, GateRoot root) const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Holds the folder `dir` and every folder on the way to it from its root (the links on the way
  // followed or refused as constructed), recording each one's identity. False when one of them does not
  // exist (nothing more is held then). Throws AppError: DeployInvalidPath when `dir` lies outside,
  // or (refused links) a link is on the way; SystemIo when the way cannot be read.
  bool hold(const std::filesystem::path& dir);
  // Makes `dir` and each folder missing above it (each inside its held parent, then held: never a link)
  // up to a held one. Sets `ec` on failure.
  void make_folders(const std::filesystem::path& dir, std::error_code& ec);

  // Each act below names the file or folder `p` by its held folder and its leaf name: the folder is held
  // first when it is not yet, as a plain folder below a held one (a link met there is not followed), and
  // nothing is looked up by `p`'s text again. Unless said otherwise an act first asks whether the
  // folder's planned path still reaches the held folder, and throws AppError: DeployInvalidPath "the
  // folder '<dir>' changed while the change ran ..." when not; DeployInvalidPath when `p` lies outside;
  // SystemIo with "no such folder" when its folder does not exist. `ask_path` false: for an undo, which
  // puts back inside what the change held, whatever the paths reach now.

  // Whether something is at `p` (not followed): Absent when its folder, or a folder on the way below a
  // held one, does not exist. Never throws.
  Presence presence(const std::filesystem::path& p, std::error_code& ec);
  // As file_is_there: Unknown throws.
  bool is_there(const std::filesystem::path& p);
  // Whether `p` is a regular file (not followed); false when it cannot be told.
  bool is_regular_file(const std::filesystem::path& p);
  // What is at `p`, not followed: not_found when nothing (or no folder) is there; none with `ec` set when
  // it cannot be read.
  std::filesystem::file_type type_of(const std::filesystem::path& p, std::error_code& ec);
  // Whether `p` is a link or junction itself.
  bool is_link_or_junction(const std::filesystem::path& p);
  // The identity of the regular file `p` (a link there is not followed); none when it cannot be read.
  std::optional<FileIdentity> file_identity(const std::filesystem::path& p);
  // The size and SHA-256 of the regular file `p` (a link there is not followed); none when it cannot be
  // read. A file whose size is not `only_of_size` (when given) is not read: its digest has the size alone.
  struct Digest {
    std::uint64_t size = 0;
    std::string sha256;
  };
  std::optional<Digest> digest(const std::filesystem::path& p, std::uint64_t only_of_size = UINT64_MAX);

  // Deletes the file (or link) `p` inside its held folder (remove_owned_file). A missing file or folder
  // is no error. Returns whether something was deleted.
  bool remove_file(const std::filesystem::path& p, std::error_code& ec, bool ask_path = true);
  // Renames `from` to `to` (a file there replaced) inside their held folders, only within one volume
  // (rename_in_volume); `owned`: waiting out a passing hold (rename_owned_file).
  void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
              bool owned = true);
  // copy_file_replacing from `from` to `to`, both through their held folders.
  void copy(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec,
            bool ask_path = true);
  // copy_beside, put_copy_in_place and drop_copy (util/file_copy.hpp) through the held folder of `to`, for
  // copies flushed together before they take their names: `copy_beside` returns the copy's name inside
  // that folder (empty, with `ec` set, on failure), the others take that name and `to`.
  std::filesystem::path copy_beside(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::error_code& ec);
  void put_copy_in_place(const std::filesystem::path& copy, const std::filesystem::path& to, std::error_code& ec);
  void drop_copy(const std::filesystem::path& copy, const std::filesystem::path& to) noexcept;
  // Moves (rename_in_volume) or copies (copy_file_replacing) `from`, a file or folder of the program's own
  // outside the held folders (a job's stage), to `to` through its held folder.
  void move_in(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
  void copy_in(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
  // Removes the folder `dir` with all it holds (its hold, and each below it, let go first) inside its held
  // parent (remove_owned_tree_in): each folder opened inside its parent without following a link, nothing
  // on the way named again. A missing one is no error. Returns how many files, folders and links were
  // deleted; `ec` set on failure.
  std::uintmax_t remove_tree(const std::filesystem::path& dir, std::error_code& ec, bool ask_path = true);
  // remove_copy_leftovers for `targets`, each folder through its hold (none asked again); a target whose
  // folder is not there is passed over. Never fails.
  void remove_copy_leftovers(const std::vector<std::filesystem::path>& targets);
  // Removes the folder `dir` when it is empty and not a link (its hold let go first). Returns whether it
  // was removed.
  bool remove_empty_folder(const std::filesystem::path& dir);
  // Lets go of `dir` and every held folder below it: before the program deletes a folder of its own whole.
  void let_go(const std::filesystem::path& dir);

  // Throws as `at` for the first held folder that its planned path no longer reaches.
  void verify();
  // The held folders and their identities as planned, for the journal.
  std::vector<HeldFolderRecord> records() const;
  // The first of `recorded` whose folder now leads elsewhere: another folder reached through a link, or
  // one that cannot be held. None when each is the same folder, is gone (the change emptied and removed
  // it), or is a plain folder in its place (made again). Each accepted one stays held.
  std::optional<std::filesystem::path> first_changed(const std::vector<HeldFolderRecord>& recorded);

  struct Folder;

 private:
  struct Name {
    Folder* folder = nullptr;
    std::filesystem::path leaf;
  };
  Folder* find(const std::filesystem::path& dir);
  Folder* find_key(const std::string& key);
  // The held folder that the folder `p` is, found by what it is (Windows: its path spelled otherwise
  // than held, a short 8.3 name on the way); null when none is. The spelling then finds it by key.
  Folder* held_same(const std::filesystem::path& p);
  // The held folder that `abs` or the nearest folder above it is by held_same; `below` gets the parts
  // under it, innermost first.
  Folder* held_as_spelled(const std::filesystem::path& abs, std::vector<std::filesystem::path>& below);
  std::unique_ptr<Folder> open_in(Folder& parent, const std::filesystem::path& leaf, bool follow, std::error_code& ec);
  Folder* keep(std::unique_ptr<Folder> f);
  // Lets go of the folders used longest ago while more than `open_bound_` below the roots are open.
  void bound_open();
  Folder* root_of(const std::filesystem::path& dir, std::filesystem::path& rel);
  // Holds `dir` as a plain folder below its nearest held folder. Null with `ec` set (no_such_file_or_directory
  // when a folder on the way is missing; too_many_symbolic_link_levels for a link).
  Folder* hold_below(const std::filesystem::path& dir, std::error_code& ec);
  // The held folder of `p` when `p` is a plain absolute path whose folder is held: no path built.
  Folder* held_dir_of(const std::filesystem::path& p);
  Folder* folder_of(const std::filesystem::path& p);
  Name name_of(const std::filesystem::path& p, bool ask_path);
  // As name_of, but nothing when a folder on the way to `p` does not exist (other failures still throw).
  std::optional<Name> name_if_there(const std::filesystem::path& p, bool ask_path);
#ifndef _WIN32
  // The folder's descriptor, opened again inside its parent (and checked to be the very folder) when it
  // was let go. Throws as `verify` when it is another folder now.
  int fd_of(Folder& f);
#endif
  [[noreturn]] void changed(const Folder& f) const;
  bool still_reached(const Folder& f) const;

  std::filesystem::path data_dir_;
  std::filesystem::path data_dir_real_;
  std::vector<std::filesystem::path> program_folders_;       // as given
  std::vector<std::filesystem::path> program_folders_real_;  // resolved, those that exist
  LinksOnTheWay links_;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;  // by the planned path's key
  std::unordered_map<std::string, Folder*> aliases_;                  // other spellings found by held_same
  Folder* last_ = nullptr;                                            // the one found last: acts come by folder
  std::string dir_key_;                                               // a look-up's key, its buffer kept
  std::uint64_t clock_ = 0;
  std::size_t open_ = 0;           // folders below the roots open now
  std::size_t open_bound_ = 4096;  // how many of them may be open at once
};

// Whether `p` lies below `root` (or is `root`), both absolute: as written without "." or ".." parts, or
// both resolved through their links. The trader's folder links on the way count as inside.
bool path_lies_within(const std::filesystem::path& p, const std::filesystem::path& root);

// `p` made absolute, ".." and "." taken in turn from the left with every existing link before them
// resolved, so that "<link>/.." is the folder above the link's target; the part that does not exist is
// appended as written. Fails (ec set) when a part of the way cannot be read.
std::filesystem::path resolve_through_links(const std::filesystem::path& p, std::error_code& ec);

}  // namespace zrv

#pragma once
// The one gate for the paths a change of a terminal's files touches (a deploy, an update, an uninstall,
// a roll-back, a prune, and the recovery of each): a path read from a journal, a backup's metadata or a
// library record is used only once the gate has found it, with ".." and every link on its existing part
// resolved, inside the terminal's data folder or one of the program's own folders.
#include <filesystem>
#include <string>
#include <vector>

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

class PathGate {
 public:
  // Resolves the roots now. Throws AppError: DeployDataDirUnresolved naming `data_dir` (with the
  // system's text) when the terminal's data folder cannot be resolved; a program folder that cannot be
  // resolved admits nothing.
  PathGate(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& program_folders);

  GateVerdict judge(const std::filesystem::path& p, GateRoot root) const;
  bool admits(const std::filesystem::path& p, GateRoot root) const { return judge(p, root) == GateVerdict::Inside; }
  // `p` as given when it lies inside; else throws AppError: DeployInvalidPath "'<p>' lies outside the
  // terminal's data folder" (or "... outside the program's folders"), SystemIo when it cannot tell.
  const std::filesystem::path& check(const std::filesystem::path& p, GateRoot root) const;

  // The terminal's data folder, resolved.
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::vector<std::filesystem::path> program_folders_;
};

// `p` made absolute, ".." and "." taken in turn from the left with every existing link before them
// resolved, so that "<link>/.." is the folder above the link's target; the part that does not exist is
// appended as written. Fails (ec set) when a part of the way cannot be read.
std::filesystem::path resolve_through_links(const std::filesystem::path& p, std::error_code& ec);

}  // namespace zrv

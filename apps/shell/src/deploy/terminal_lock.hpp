#pragma once
// One change of a terminal's files at a time. Installs, updates, uninstalls and roll-backs hold the lock
// of the terminal whose data folder they change for as long as they touch its files, library.json's
// record of them and the backup they write or read; a second change of the same terminal waits for the
// first. Pruning backups and recovering the changes an ended process left unfinished hold the lock of
// every terminal at once (they touch backups of any terminal). Different terminals change in parallel.
//
// A change never takes a second lock while it holds one: the pruning and recovery lock is taken before
// any terminal's, never inside one.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zrv {

// Called once, before blocking, when another change holds the lock; `running` says what it is doing
// ("install of 'rsi'", "prune of backups").
using TerminalLockWait = std::function<void(std::string_view running)>;

class TerminalChangeLock {
 public:
  // `what` names this change for those that wait on it. Blocks until the terminal is free.
  TerminalChangeLock(const std::filesystem::path& data_dir, std::string what, const TerminalLockWait& on_wait = {});
  ~TerminalChangeLock();
  TerminalChangeLock(const TerminalChangeLock&) = delete;
  TerminalChangeLock& operator=(const TerminalChangeLock&) = delete;

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

// Held by a prune of the backups and by recovery: waits until no terminal changes, and keeps every
// terminal from changing while held.
class AllTerminalsLock {
 public:
  explicit AllTerminalsLock(std::string what, const TerminalLockWait& on_wait = {});
  ~AllTerminalsLock();
  AllTerminalsLock(const AllTerminalsLock&) = delete;
  AllTerminalsLock& operator=(const AllTerminalsLock&) = delete;
};

// True while this thread holds either lock (recovery then runs without taking the all-terminals lock).
bool this_thread_changes_terminals();

// The key one terminal's changes share, however its data folder is spelled: the folder's real path
// (real_path), without letter case on Windows.
std::string terminal_lock_key(const std::filesystem::path& data_dir);

}  // namespace zrv

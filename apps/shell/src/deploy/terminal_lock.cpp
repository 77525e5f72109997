#include "deploy/terminal_lock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/real_path.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

struct TerminalChangeLock::Slot {
  bool held = false;
  std::string running;
  int users = 0;  // holders and waiters: the slot leaves the table when it has none
};

namespace {

// One mutex guards the whole table: changes take and leave it rarely (once per install, uninstall,
// roll-back or prune), so a condition variable per slot would buy nothing.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<TerminalChangeLock::Slot>> slots;
  int terminals_held = 0;  // terminal locks held now
  bool all_held = false;
  int all_waiting = 0;  // a waiting prune or recovery goes before terminal changes that come after it
  std::string all_running;
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local int t_locks_held = 0;

}  // namespace

std::string terminal_lock_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path p = absolute_path(data_dir, ec);
  if (ec) p = data_dir;
  // The name the file system gives the folder (letter case, long names, links resolved), so that two
  // spellings of one terminal share a lock; a folder that does not exist (yet) keeps its lexical form.
  fs::path c = real_path(p, ec);
  if (ec) c = p;
  std::string key = text::path_text(c.lexically_normal());
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
#ifdef _WIN32
  key = text::ascii_lower(key);
  for (char& ch : key) {
    if (ch == '/') ch = '\\';
  }
#endif
  return key;
}

TerminalChangeLock::TerminalChangeLock(const fs::path& data_dir, std::string what, const TerminalLockWait& on_wait) {
  Registry& r = registry();
  const std::string key = terminal_lock_key(data_dir);
  std::unique_lock lk(r.mu);
  auto& slot = r.slots[key];
  if (!slot) slot = std::make_shared<Slot>();
  slot_ = slot;
  ++slot_->users;
  const auto busy = [&] { return slot_->held || r.all_held || r.all_waiting > 0; };
  if (busy() && on_wait) {
    const std::string running = slot_->held ? slot_->running : r.all_running;
    lk.unlock();
    on_wait(running);
    lk.lock();
  }
  r.cv.wait(lk, [&] { return !busy(); });
  slot_->held = true;
  slot_->running = std::move(what);
  ++r.terminals_held;
  ++t_locks_held;
}

TerminalChangeLock::~TerminalChangeLock() {
  Registry& r = registry();
  {
    std::lock_guard lk(r.mu);
    slot_->held = false;
    slot_->running.clear();
    --r.terminals_held;
    if (--slot_->users == 0) {
      for (auto it = r.slots.begin(); it != r.slots.end(); ++it) {
        if (it->second == slot_) {
          r.slots.erase(it);
          break;
        }
      }
    }
  }
  --t_locks_held;
  r.cv.notify_all();
}

AllTerminalsLock::AllTerminalsLock(std::string what, const TerminalLockWait& on_wait) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  const auto busy = [&] { return r.all_held || r.terminals_held > 0; };
  if (busy() && on_wait) {
    std::string running = r.all_running;
    for (const auto& [key, slot] : r.slots) {
      if (slot->held) running = slot->running;
    }
    lk.unlock();
    on_wait(running);
    lk.lock();
  }
  ++r.all_waiting;
  r.cv.wait(lk, [&] { return !busy(); });
  --r.all_waiting;
  r.all_held = true;
  r.all_running = std::move(what);
  ++t_locks_held;
}

AllTerminalsLock::~AllTerminalsLock() {
  Registry& r = registry();
  {
    std::lock_guard lk(r.mu);
    r.all_held = false;
    r.all_running.clear();
  }
  --t_locks_held;
  r.cv.notify_all();
}

bool this_thread_changes_terminals() { return t_locks_held > 0; }

}  // namespace zrv

/*
 * Decides presence by looking up the path itself and, when the name is missing, its parents from
 * the nearest upwards until one exists. file_is_there passes that answer to known_presence, which
 * turns Unknown into an exception. Each look-up first asks the injected fault function, which is
 * shared by all threads under g_fault_mu.
 */
#include "platform/file_presence.hpp"

#include <atomic>
#include <mutex>

#include "error/app_error.hpp"
#include "platform/real_path.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

std::mutex g_fault_mu;
PresenceFault g_fault;
// Lets look-ups skip the mutex while no fault function is set.
std::atomic<bool> g_fault_set{false};

std::error_code injected_fault(const fs::path& p) {
  if (!g_fault_set.load(std::memory_order_acquire)) return {};
  PresenceFault fault;
  {
    std::lock_guard lk(g_fault_mu);
    fault = g_fault;
  }
  // Called on a copy, outside the lock, so the function may itself call set_presence_fault without
  // deadlock.
  return fault ? fault(p) : std::error_code();
}

// One look-up of `p` itself: its type, not_found only for "no such name", none (ec set) otherwise.
fs::file_type look_up(const fs::path& p, std::error_code& ec) {
  if ((ec = injected_fault(p))) return fs::file_type::none;
  const auto st = fs::symlink_status(p, ec);
  // Tested before ec, which may be set for a missing name as well.
  if (st.type() == fs::file_type::not_found) return st.type();
  if (ec || st.type() == fs::file_type::none) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return fs::file_type::none;
  }
  return st.type();
}

}  // namespace

Presence file_presence(const fs::path& p, std::error_code& ec) {
  ec.clear();
  const auto type = look_up(p, ec);
  if (type == fs::file_type::none) return Presence::Unknown;
  if (type != fs::file_type::not_found) {
    ec.clear();
    return Presence::Present;
  }
  // "No such name" also comes back for a name on a volume that is gone: absent only below a folder
  // that is there.
  ec.clear();
  const fs::path abs = absolute_path(p, ec);
  if (ec) return Presence::Unknown;
  // With /a/b/c.txt where only /a exists, /a/b is not found, /a is, and the answer is Absent.
  for (fs::path up = abs.parent_path(); !up.empty(); up = up.parent_path()) {
    const auto up_type = look_up(up, ec);
    if (up_type == fs::file_type::none) return Presence::Unknown;
    if (up_type != fs::file_type::not_found) {
      ec.clear();
      return Presence::Absent;
    }
    // A root is its own parent, so without this the walk would not end.
    if (up == up.parent_path()) break;
  }
  ec = std::make_error_code(std::errc::no_such_device);
  return Presence::Unknown;
}

bool file_is_there(const fs::path& p) {
  std::error_code ec;
  const Presence presence = file_presence(p, ec);
  return known_presence(p, presence, ec);
}

bool known_presence(const fs::path& p, Presence presence, const std::error_code& ec) {
  switch (presence) {
    case Presence::Present: return true;
    case Presence::Absent: return false;
    case Presence::Unknown: break;
  }
  throw app_error_from_io(
      ec, "cannot tell whether '" + text::path_text(p) + "' is there: " + os_error_text(ec) + "; nothing was changed");
}

std::error_code presence_fault_for(const fs::path& p) { return injected_fault(p); }

PresenceFault set_presence_fault(PresenceFault fn) {
  std::lock_guard lk(g_fault_mu);
  // The swap leaves the previous function in fn, which is returned.
  std::swap(g_fault, fn);
  g_fault_set.store(static_cast<bool>(g_fault), std::memory_order_release);
  return fn;
}

}  // namespace zrv

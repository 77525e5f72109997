#include "platform/path_gate.hpp"

#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "platform/real_path.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

bool has_dot_parts(const fs::path& p) {
  for (const auto& part : p.relative_path()) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

bool same_name(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  // The resolved roots carry the letter case stored on disk; a path's part that does not exist yet is
  // compared as Windows compares names.
  return text::ascii_iequals(text::path_text(a), text::path_text(b));
#else
  return a == b;
#endif
}

// Whether `p` lies below `root` (both resolved), or is `root` itself when `or_equal`.
bool lies_in(const fs::path& p, const fs::path& root, bool or_equal) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || !same_name(*pi, *ri)) return false;
    ++pi;
  }
  while (pi != p.end() && pi->empty()) ++pi;
  return or_equal || pi != p.end();
}

}  // namespace

fs::path resolve_through_links(const fs::path& p, std::error_code& ec) {
  ec.clear();
  const fs::path abs = absolute_path(p, ec);
  if (ec) return {};
  if (!has_dot_parts(abs)) {
    // The usual case: the longest part that exists, resolved at once, and the rest as written.
    fs::path existing = abs;
    std::vector<fs::path> rest;
    for (;;) {
      const Presence there = file_presence(existing, ec);
      if (there == Presence::Unknown) return {};
      if (there == Presence::Present) break;
      if (!existing.has_relative_path()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
      }
      rest.push_back(existing.filename());
      existing = existing.parent_path();
    }
    fs::path out = real_path(existing, ec);
    if (ec) return {};
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
    return out;
  }
  // Step by step: ".." leaves the folder a link led to, not the link's own folder.
  fs::path cur = abs.root_path();
  bool beyond = false;  // a part that does not exist has been passed: the rest is text
  for (const auto& part : abs.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.parent_path();
      continue;
    }
    cur /= part;
    if (beyond) continue;
    const Presence there = file_presence(cur, ec);
    if (there == Presence::Unknown) return {};
    if (there == Presence::Absent) {
      beyond = true;
      continue;
    }
    cur = real_path(cur, ec);
    if (ec) return {};
  }
  ec.clear();
  return cur.lexically_normal();
}

PathGate::PathGate(const fs::path& data_dir, const std::vector<fs::path>& program_folders) {
  std::error_code ec;
  data_dir_ = real_path(data_dir, ec);
  if (ec)
    throw AppError(ErrorKind::DeployDataDirUnresolved, "the terminal's data folder cannot be read: " +
                                                           os_error_text(ec) + ": " + text::path_text(data_dir));
  for (const auto& folder : program_folders) {
    fs::path resolved = real_path(folder, ec);
    if (!ec) program_folders_.push_back(std::move(resolved));
  }
}

GateVerdict PathGate::judge(const fs::path& p, GateRoot root) const {
  if (p.empty()) return GateVerdict::Outside;
  std::error_code ec;
  const fs::path resolved = resolve_through_links(p, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? GateVerdict::Outside : GateVerdict::CannotTell;
  if (root == GateRoot::Terminal)
    return lies_in(resolved, data_dir_, true) ? GateVerdict::Inside : GateVerdict::Outside;
  for (const auto& folder : program_folders_) {
    if (lies_in(resolved, folder, false)) return GateVerdict::Inside;
  }
  return GateVerdict::Outside;
}

const fs::path& PathGate::check(const fs::path& p, GateRoot root) const {
  switch (judge(p, root)) {
    case GateVerdict::Inside: return p;
    case GateVerdict::CannotTell:
      throw AppError(ErrorKind::SystemIo, "cannot tell where '" + text::path_text(p) + "' leads: it cannot be read");
    case GateVerdict::Outside: break;
  }
  throw AppError::path_refused("outside", text::path_text(p),
                               "'" + text::path_text(p) + "' lies outside the " +
                                   (root == GateRoot::Terminal ? "terminal's data folder" : "program's folders") +
                                   "; nothing is changed there");
}

}  // namespace zrv

// Launch at log-in through an XDG autostart entry (the portable build). The entry is a desktop file in
// $XDG_CONFIG_HOME/autostart, written whole through a temporary file and removed to disable.
#include <fstream>
#include <iterator>
#include <system_error>

#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "util/atomic_file.hpp"

namespace zrv::platform {
namespace {

// One argument of an Exec line: quoted, with the characters the desktop-entry rules reserve inside
// quotes escaped and "%" doubled (else it starts a field code); then the backslashes doubled once more
// for the key file's own escape rule.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// A key file value on one line.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::shared_ptr<Environment> env, std::string app_id, std::string name, std::filesystem::path exe)
      : env_(std::move(env)), app_id_(std::move(app_id)), name_(std::move(name)), exe_(std::move(exe)) {}

  bool is_enabled() override {
    std::error_code ec;
    auto st = std::filesystem::status(entry_path(), ec);
    if (st.type() == std::filesystem::file_type::not_found) return false;
    if (ec) throw AutostartError(os_error_text(ec));
    if (!std::filesystem::is_regular_file(st)) return false;
    // An entry the user switched off ("Hidden=true") does not start the program.
    std::ifstream in(entry_path(), std::ios::binary);
    if (!in) throw AutostartError("cannot read " + text::path_text(entry_path()));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
  }

  void enable() override {
    const auto path = entry_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw AutostartError(os_error_text(ec) + ": " + text::path_text(path.parent_path()));
    std::string body = "[Desktop Entry]\n";
    body += "Type=Application\n";
    body += "Name=" + one_line(name_) + "\n";
    body += "Exec=" + exec_argument(one_line(text::path_text(exe_))) + "\n";
    body += "Terminal=false\n";
    body += "X-GNOME-Autostart-enabled=true\n";
    if (auto wec = try_atomic_write_file(path, body))
      throw AutostartError(os_error_text(wec) + ": " + text::path_text(path));
  }

  void disable() override {
    std::error_code ec;
    std::filesystem::remove(entry_path(), ec);
    if (ec) throw AutostartError(os_error_text(ec) + ": " + text::path_text(entry_path()));
  }

 private:
  std::filesystem::path entry_path() const {
    std::filesystem::path config;
    auto xdg = env_->get("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    if (xdg && !xdg->empty() && text::path_from_text(*xdg).is_absolute()) {
      config = text::path_from_text(*xdg);
    } else {
      auto home = env_->get("HOME");
      if (!home || home->empty()) throw AutostartError("neither XDG_CONFIG_HOME nor HOME is set");
      config = text::path_from_text(*home) / ".config";
    }
    return config / "autostart" / (app_id_ + ".desktop");
  }

  std::shared_ptr<Environment> env_;
  std::string app_id_;
  std::string name_;
  std::filesystem::path exe_;
};

}  // namespace

std::shared_ptr<Autostart> make_xdg_autostart(std::shared_ptr<Environment> env, std::string app_id, std::string name,
                                              std::filesystem::path executable) {
  return std::make_shared<XdgAutostart>(std::move(env), std::move(app_id), std::move(name), std::move(executable));
}

}  // namespace zrv::platform

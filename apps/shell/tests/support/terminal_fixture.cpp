/*
 * Sets up a machine with terminals below a temporary folder and runs commands against it. The
 * constructor fills the fake environment and the application state; a test then adds installations
 * and data folders, may swap the settings, and sends a command by name through the dispatcher. The
 * expected terminal spells out its own JSON text, key by key.
 */
#include "support/terminal_fixture.hpp"

#include "deploy/terminal_journal.hpp"
#include "lib/dispatcher.hpp"

namespace zrv::test {
namespace fs = std::filesystem;

const char* const kUnresolvedDetail =
    "未能可靠匹配 MT4/MT5 数据目录。请先启动一次终端，或手动选择“文件 → 打开数据文件夹”显示的目录。";

TerminalMachine::TerminalMachine() {
  fs::create_directories(appdata());
  fs::create_directories(program_files());
  // Only the folders behind APPDATA and ProgramFiles are made here; a test that needs one of the
  // others makes it itself.
  fake.env->set("APPDATA", appdata().string());
  fake.env->set("LOCALAPPDATA", (tmp_ / "AppData/Local").string());
  fake.env->set("ProgramFiles", program_files().string());
  fake.env->set("ProgramFiles(x86)", (tmp_ / "Program Files (x86)").string());
  fake.env->set("USERPROFILE", (tmp_ / "User").string());
  fake.env->set("PUBLIC", (tmp_ / "Public").string());
  fake.env->set("ProgramData", (tmp_ / "ProgramData").string());
  state_ = std::make_shared<AppState>();
  state_->modules.set(std::make_shared<ChangeRecovery>());
  state_->settings_path = tmp_ / "settings.json";
  state_->shared_settings = std::make_shared<SettingsStore>(default_settings());
  state_->platform = fake.platform();
}

fs::path TerminalMachine::make_install(const std::string& rel, bool exe32, bool exe64) const {
  // In the system's own form (backslashes on Windows), as discovery reports an installation.
  fs::path dir = (tmp_ / rel).make_preferred();
  fs::create_directories(dir);
  if (exe32) write_file(dir / "terminal.exe", "MZ");
  if (exe64) write_file(dir / "terminal64.exe", "MZ");
  return dir;
}

fs::path TerminalMachine::make_data(const fs::path& dir, const std::string& mql, const std::string& origin) const {
  fs::create_directories(dir / mql);
  if (!origin.empty()) write_file(dir / "origin.txt", origin);
  return dir;
}

void TerminalMachine::set_settings(Settings s) {
  // Puts a new store in place and leaves the settings file alone; whoever still holds the old
  // store keeps seeing the old settings.
  state_->shared_settings = std::make_shared<SettingsStore>(std::move(s));
}

CallResult TerminalMachine::call(const std::string& name, const nlohmann::json& args) {
  CallResult r;
  // The reply is written into the local r, so it has to arrive before this method returns.
  CommandCall c{name, args, [&](bool ok, std::string json) {
                  r.ok = ok;
                  r.json = std::move(json);
                }};
  CommandHandler h = command_handler(command_index(name));
  if (!h) return {false, command_not_found_json(name)};
  Dispatcher::run_call(*state_, h, c);
  return r;
}

// Built by hand because nlohmann::json would sort the keys by name. An absent optional leaves its
// key out and does not give null.
std::string ExpectedTerminal::json() const {
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string o = "{\"id\":" + q(id) + ",\"platform\":" + q(platform) + ",\"installPath\":" + q(install_path);
  if (data_dir) o += ",\"dataDir\":" + q(*data_dir);
  o += ",\"dataDirSource\":" + q(source_of_data) + ",\"dataDirConfidence\":" + std::to_string(confidence);
  o += ",\"installStatus\":" + q(status);
  if (detail) o += ",\"installStatusDetail\":" + q(*detail);
  if (broker) o += ",\"broker\":" + q(*broker);
  o += std::string(",\"portable\":") + (portable ? "true" : "false");
  if (last_login) o += ",\"lastLogin\":" + std::to_string(*last_login);
  o += ",\"source\":" + q(source) + std::string(",\"isRunning\":") + (running ? "true" : "false") + "}";
  return o;
}

}  // namespace zrv::test

namespace zrv::test {
Settings TerminalMachine::settings() const { return read_settings(*state_); }
}  // namespace zrv::test

namespace zrv::test {
std::filesystem::path TerminalMachine::make_deep_folder(const std::string& rel, std::size_t length) const {
  std::filesystem::path p = tmp_ / rel;
  while (p.string().size() + 1 < length) {
    // What is still missing, less one for the separator. From 40 to a length of 450: 409 gives a
    // name of 200 (241 in all), 208 gives 200 (442), and 7 gives the last 7. With 201 missing, a
    // name of 200 would end one short, so 150 is taken and 50 remain. A start that is already long
    // enough stays as it is.
    std::size_t room = length - p.string().size() - 1;
    // Leave at least two bytes for the last component.
    std::size_t n = room > 200 ? (room - 200 < 2 ? 150 : 200) : room;
    p /= std::string(n, 'd');
  }
  std::filesystem::create_directories(p);
  return p;
}
}  // namespace zrv::test

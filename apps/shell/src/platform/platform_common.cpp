// Pieces of the platform layer that every system shares.
#include <cstdlib>

#include "platform/platform.hpp"
#include "util/text.hpp"

#ifndef _WIN32
// Holds the parts of the platform layer that work on plain values: registry text conversion,
// Windows command-line quoting, the decision whether launch at log-in is on, and known folders
// derived from variables. Most are functions of their arguments alone, so Windows rules can be
// exercised on any build. Command lines are put together from the program and its arguments
// through one quoting routine. The autostart decision first extracts the program from the Run
// command, then compares paths, then looks at the start-up mark. Outside Windows the process
// environment is served from here too, and its folder lookup goes back through the shared variable
// rules.
extern char** environ;
#endif

namespace zrv::platform {

std::optional<std::string> registry_value_text(const RegistryValue& v) {
  if (v.type != kRegSz && v.type != kRegExpandSz) return std::nullopt;
  std::string t = text::utf16le_bytes_to_utf8_lossy(v.data.data(), v.data.size());
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

RegistryValue registry_text_value(std::string_view utf8, std::uint32_t type) {
  RegistryValue v;
  v.type = type;
  std::u16string u = text::utf8_to_utf16(utf8);
  // Stored registry strings end with a NUL; registry_value_text strips it again, so a text without
  // trailing NULs of its own keeps its length on the way back.
  u.push_back(u'\0');
  v.data.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Low byte first, whatever the byte order of the host: "A" (0x0041) is stored as 41 00.
    v.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return v;
}

// Windows' codes; system_category on every build, so that the decisions built on them can be tested
// anywhere (no POSIX call gives these numbers as errors of a process start).
bool needs_elevation(const std::error_code& ec) {
  // The category is compared as well as the number, because the same value in another category
  // means a different error.
  return ec.category() == std::system_category() && ec.value() == kElevationRequiredCode;
}

bool declined_by_user(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == kDeclinedByUserCode;
}

namespace {

// Appends one argument, quoted by the rules of CommandLineToArgvW and the C runtime: backslashes are
// literal except before a double quote, where they are doubled and the quote escaped.
void append_argument(std::string& cmd, std::string_view arg, bool quote) {
  if (!quote) {
    cmd += arg;
    return;
  }
  cmd += '"';
  // The loop has no condition of its own: it ends at the break below, after a run of backslashes
  // that may be empty has been counted up to the end of the argument.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // These backslashes stand before the closing quote, so they are doubled or they would escape
      // it: "C:\my dir\" ends in two backslashes and then the quote.
      cmd.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote: one backslash
      // before a quote becomes three, none becomes one.
      cmd.append(backslashes * 2 + 1, '\\');
      cmd += '"';
    } else {
      cmd.append(backslashes, '\\');
      cmd += arg[i];
    }
  }
  cmd += '"';
}

bool needs_quotes(std::string_view arg, Quoting quoting) {
  // An empty argument needs quotes, or it would vanish from the command line and shift the ones
  // after it.
  if (arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos) return true;
  return quoting == Quoting::Explorer && arg.find_first_of(",;") != std::string_view::npos;
}

class EmptyRegistry final : public Registry {
 public:
  std::optional<std::vector<std::string>> subkeys(RegistryHive, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<RegistryValue> value(RegistryHive, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

std::optional<std::filesystem::path> env_path(const Environment& env, std::string_view name) {
  auto v = env.get(name);
  // A variable set to an empty text counts as unset, so that no folder is built from an empty
  // base.
  if (!v || v->empty()) return std::nullopt;
  return text::path_from_text(*v);
}

}  // namespace

RegistryWalkStep registry_walk_step(long status) {
  constexpr long kSuccess = 0, kMoreData = 234;  // ERROR_SUCCESS, ERROR_MORE_DATA
  if (status == kSuccess) return RegistryWalkStep::Take;
  if (status == kMoreData) return RegistryWalkStep::Skip;
  return RegistryWalkStep::Stop;
}

std::optional<std::string> run_command_program(std::string_view command) {
  command = text::trim_chars(command, " \t");
  if (command.empty()) return std::nullopt;
  if (command.front() == '"') {
    const auto close = command.find('"', 1);
    // Without a closing quote the whole rest is taken. With one at position 4, as in "a b" /x,
    // three characters from position 1 give: a b.
    return std::string(command.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const std::string lower = text::ascii_lower(command);
  // Positions found in the lowered copy are used on the original, so both must have the same
  // length. In C:\my.exe.d\run.exe /min the first ".exe" is followed by a dot and passed over; the
  // second is followed by a blank and ends the program.
  for (std::size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
    const std::size_t end = at + 4;
    if (end == lower.size() || lower[end] == ' ' || lower[end] == '\t') return std::string(command.substr(0, end));
  }
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

bool startup_approved_off(const std::vector<std::uint8_t>& data) { return !data.empty() && (data[0] & 1) != 0; }

namespace {
// A Windows path as Windows compares it: one separator, no extended-length prefix, letter case folded.
std::u16string windows_path_key(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  // Done after the slashes are unified, so a prefix written with forward slashes is removed as
  // well.
  if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
  return text::unicode_upper(text::utf8_to_utf16(p));
}
}  // namespace

bool windows_autostart_on(const std::optional<std::string>& run_value,
                          const std::optional<std::vector<std::uint8_t>>& startup_approved,
                          std::string_view executable) {
  if (!run_value) return false;
  const auto program = run_command_program(*run_value);
  if (!program || windows_path_key(*program) != windows_path_key(executable)) return false;
  // A missing start-up entry leaves the program on; only a mark that says off overrules the Run
  // value.
  return !(startup_approved && startup_approved_off(*startup_approved));
}

std::string windows_arguments_text(const ProcessStart& request) {
  std::string cmd;
  for (std::size_t i = 0; i < request.arguments.size(); ++i) {
    const std::string& a = request.arguments[i];
    if (i > 0) cmd += ' ';
    // With QuotedAfterFirst the first argument still goes through needs_quotes, so it stays bare
    // only while it holds no blank or quote and is not empty.
    append_argument(cmd, a,
                    (request.quoting == Quoting::QuotedAfterFirst && i > 0) || needs_quotes(a, request.quoting));
  }
  return cmd;
}

std::string windows_command_line_text(const ProcessStart& request) {
  std::string cmd;
  const std::string program = text::path_text(request.program);
  // The program is quoted by the usual rules whatever the request asks for; its quoting mode
  // concerns the arguments only.
  append_argument(cmd, program, needs_quotes(program, Quoting::Usual));
  if (!request.arguments.empty()) cmd += ' ' + windows_arguments_text(request);
  return cmd;
}

std::shared_ptr<Registry> make_empty_registry() { return std::make_shared<EmptyRegistry>(); }

std::optional<std::filesystem::path> known_folder_from_env(const Environment& env, KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData: return env_path(env, "APPDATA");
    case KnownFolder::LocalAppData: return env_path(env, "LOCALAPPDATA");
    case KnownFolder::ProgramFiles: return env_path(env, "ProgramFiles");
    case KnownFolder::ProgramFilesX86: return env_path(env, "ProgramFiles(x86)");
    case KnownFolder::ProgramData: return env_path(env, "ProgramData");
    case KnownFolder::UserProfile: return env_path(env, "USERPROFILE");
    case KnownFolder::Public: return env_path(env, "PUBLIC");
    case KnownFolder::Desktop: {
      auto p = env_path(env, "USERPROFILE");
      if (!p) return std::nullopt;
      return *p / "Desktop";
    }
    case KnownFolder::PublicDesktop: {
      auto p = env_path(env, "PUBLIC");
      if (!p) return std::nullopt;
      return *p / "Desktop";
    }
    case KnownFolder::StartMenuPrograms: {
      auto p = env_path(env, "APPDATA");
      if (!p) return std::nullopt;
      return *p / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    case KnownFolder::CommonStartMenuPrograms: {
      auto p = env_path(env, "ProgramData");
      if (!p) return std::nullopt;
      return *p / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    case KnownFolder::Windows: {
      // SystemRoot wins; windir is asked only when SystemRoot is unset or empty.
      if (auto p = env_path(env, "SystemRoot")) return p;
      return env_path(env, "windir");
    }
  }
  return std::nullopt;
}

#ifndef _WIN32
namespace {

// The process environment, read anew at every call (tests change it).
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return text::utf8_lossy(v);
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Split at the first equals sign, so a value may hold more of them: A=b=c gives A and b=c.
      // An entry without one is left out.
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      out.emplace_back(text::utf8_lossy(entry.substr(0, eq)), text::utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
  }
  std::optional<std::filesystem::path> known_folder(KnownFolder folder) const override {
    return known_folder_from_env(*this, folder);
  }
};

}  // namespace

std::shared_ptr<Environment> make_process_environment() { return std::make_shared<ProcessEnvironment>(); }
#endif

}  // namespace zrv::platform

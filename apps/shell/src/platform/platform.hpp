#pragma once
// Operating-system services behind small interfaces. Each has a Windows implementation (_WIN32) and a
// portable one that runs on Linux; tests swap in fakes (tests/support/fake_platform.hpp). Handlers reach
// them through AppState::platform, never through globals.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrv::platform {

// ---------------------------------------------------------------------------------------------------
// Registry (read only). Key paths are UTF-8 with backslashes ("Software\\MetaQuotes\\Terminal"); both
// registry views are reached by naming the WOW6432Node path explicitly, as Windows maps it.

enum class RegistryHive { CurrentUser, LocalMachine };

// The raw value types that callers look at.
enum RegistryType : std::uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegMultiSz = 7,
  kRegQword = 11,
};

struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;  // as stored (strings: UTF-16 little-endian)
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Names of the sub-keys of a key, in enumeration order; nothing when the key cannot be opened.
  // A name that cannot be read (or turned into UTF-8) is left out.
  virtual std::optional<std::vector<std::string>> subkeys(RegistryHive hive, std::string_view key) const = 0;
  // One value of a key; nothing when the key or the value cannot be opened or read.
  virtual std::optional<RegistryValue> value(RegistryHive hive, std::string_view key, std::string_view name) const = 0;
};

// What a walk over a key's sub-keys does with one answer of the system's enumeration (RegEnumKeyExW):
// a name (ERROR_SUCCESS) is taken, a name longer than the buffer (ERROR_MORE_DATA) is skipped, and any
// other answer ends the walk: no more items, and also the errors that would come back for every
// further index (a key deleted while it is walked answers ERROR_KEY_DELETED to each).
enum class RegistryWalkStep { Take, Skip, Stop };
RegistryWalkStep registry_walk_step(long status);

// The text of a REG_SZ / REG_EXPAND_SZ value (UTF-16LE, unpaired surrogates as U+FFFD, trailing NULs
// removed, nothing expanded). Nothing for other types.
std::optional<std::string> registry_value_text(const RegistryValue& v);
// Encodes a UTF-8 text as a REG_SZ value (for fakes and tests).
RegistryValue registry_text_value(std::string_view utf8, std::uint32_t type = kRegSz);

// ---------------------------------------------------------------------------------------------------
// Processes.

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> executable;  // absent when it cannot be read
  std::vector<std::string> arguments;               // after the program name; UTF-8, invalid units as U+FFFD
};

// How a Windows command line quotes the arguments. The usual rules (those of CommandLineToArgvW and
// the C runtime) quote an argument only when it is empty or holds white space or a double quote; two
// programs read more of their command line themselves.
enum class Quoting {
  Usual,
  // Explorer also splits its own switches at commas and semicolons: an argument holding one is quoted.
  Explorer,
  // rundll32 reads its first argument ("dll,entry") unquoted and hands the raw rest of the line to the
  // DLL: every argument after the first is quoted, so that it reaches the DLL as one text, with its
  // ampersands and commas.
  QuotedAfterFirst,
};

struct ProcessStart {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // UTF-8; passed as an argument vector, never through a shell
  Quoting quoting = Quoting::Usual;    // Windows only
  std::optional<std::filesystem::path> working_dir;
  bool wait = false;    // wait without a time limit and return the exit code
  bool hidden = false;  // no console window (Windows)
  // Its standard output and error go nowhere instead of into ours (which is the program's log): what
  // it prints may quote its arguments, a signed-in address among them.
  bool discard_output = false;
  // Started through the shell's "runas" verb, so that the user is asked for administrator rights
  // (Windows; `wait` and the exit code as for a direct start, standard handles not inherited). The
  // portable build refuses it (operation_not_supported).
  bool elevated = false;
};

// What start() throws when a program's own manifest asks for administrator rights, which a direct
// start cannot give (Windows' ERROR_ELEVATION_REQUIRED); the program is then started `elevated`.
bool needs_elevation(const std::error_code& ec);
// What an `elevated` start throws when the user declines the prompt (Windows' ERROR_CANCELLED).
bool declined_by_user(const std::error_code& ec);
// The two codes as start() gives them, for tests and fakes on every build.
inline constexpr int kElevationRequiredCode = 740;
inline constexpr int kDeclinedByUserCode = 1223;

class Processes {
 public:
  virtual ~Processes() = default;
  // Every running process that can be listed.
  virtual std::vector<ProcessEntry> list() const = 0;
  // Starts a program. Returns its exit code when `wait` is set, nothing otherwise (the handle is not
  // kept). Throws std::system_error when the program cannot be started.
  virtual std::optional<int> start(const ProcessStart& request) = 0;
};

// The command line that the Windows start() hands to CreateProcessW for `request`, as UTF-8 text: the
// program and each argument quoted by `request.quoting`, so that the C runtime and CommandLineToArgvW
// split it back into the same texts. A pure function of its input, the same on every system.
std::string windows_command_line_text(const ProcessStart& request);
// The arguments alone, quoted as in windows_command_line_text (the shell's parameters of a start).
std::string windows_arguments_text(const ProcessStart& request);
#ifdef _WIN32
std::wstring windows_command_line(const ProcessStart& request);
#endif

// ---------------------------------------------------------------------------------------------------
// Opening things with the system (file manager, default browser).

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows a folder (or a file) in the system file manager. Throws std::system_error when the file
  // manager cannot be started; the path itself is not checked.
  virtual void open_folder(const std::filesystem::path& path) = 0;
  // Opens a file or an address with its default program. Throws std::system_error on failure.
  virtual void open_item(const std::string& path_or_url) = 0;
  // Shows the folder that holds a file, with the file selected where the file manager can do that
  // (Windows Explorer); the file itself is never opened or run. Throws std::system_error when the file
  // manager cannot be started.
  virtual void reveal_file(const std::filesystem::path& file) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Known folders and the environment.

enum class KnownFolder {
  RoamingAppData,           // APPDATA
  LocalAppData,             // LOCALAPPDATA
  ProgramFiles,             // ProgramFiles
  ProgramFilesX86,          // ProgramFiles(x86)
  ProgramData,              // ProgramData
  UserProfile,              // USERPROFILE
  Public,                   // PUBLIC
  Desktop,                  // Windows: the Desktop known folder (it may be redirected); else %USERPROFILE%\Desktop
  PublicDesktop,            // %PUBLIC%\Desktop
  StartMenuPrograms,        // %APPDATA%\Microsoft\Windows\Start Menu\Programs
  CommonStartMenuPrograms,  // %ProgramData%\Microsoft\Windows\Start Menu\Programs
  Windows,                  // SystemRoot / windir
};

class Environment {
 public:
  virtual ~Environment() = default;
  // One variable; nothing when unset. Names compare as the system does (Windows: ignoring case).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable in the order of the environment block (UTF-8, invalid units as U+FFFD).
  virtual std::vector<std::pair<std::string, std::string>> all() const = 0;
  // A known folder; nothing when it is not defined here.
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder folder) const = 0;
};

// ---------------------------------------------------------------------------------------------------
// Launch at log-in for the current user. Windows: the value named after the application under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run. Portable: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<application id>.desktop ($HOME/.config when XDG_CONFIG_HOME is unset).
// Every operation throws AutostartError with a readable text when the system refuses.

class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool is_enabled() = 0;
  virtual void enable() = 0;
  virtual void disable() = 0;
};

// Windows' decision, as pure functions of what the registry holds (the same on every system).
// The program that a Run value starts: the quoted text at its start, or, unquoted, the text up to the
// first ".exe" that ends a word (else up to the first blank); nothing for an empty command.
std::optional<std::string> run_command_program(std::string_view command);
// Whether a value under Explorer\StartupApproved\Run marks its entry as switched off (Task Manager's and
// Settings' start-up lists write it): the first byte odd (03 off, 02 on; 07 and 06 on older systems).
// An empty value marks nothing.
bool startup_approved_off(const std::vector<std::uint8_t>& data);
// Launch at log-in is on when the Run value names `executable` (compared as Windows compares paths:
// letter case ignored, either separator) and the start-up list does not mark it switched off. An entry
// that starts a program in another folder counts as off.
bool windows_autostart_on(const std::optional<std::string>& run_value,
                          const std::optional<std::vector<std::uint8_t>>& startup_approved,
                          std::string_view executable);

// The portable entry for the program `executable`, registered as `app_id` with the title `name`.
std::shared_ptr<Autostart> make_xdg_autostart(std::shared_ptr<Environment> env, std::string app_id, std::string name,
                                              std::filesystem::path executable);
#ifndef _WIN32
// The opener of the portable build (xdg-open started through `processes`), exposed for tests.
std::shared_ptr<Opener> make_xdg_opener(std::shared_ptr<Processes> processes);
#endif
// How the system scales this program's windows, as the system reports it for the running thread
// ("per-monitor v2", "per-monitor", "system", "unaware", "unaware, scaled by GDI"); nothing where
// windows do not carry such a setting (everywhere but Windows). Read once the program runs: it names
// what the application manifest asked for and the system granted.
std::optional<std::string> dpi_awareness();
// Called first thing, before any thread starts. Where the C library looks at the system's time zone file
// again at every local time it works out (glibc with TZ unset: one look per conversion, all behind one
// lock; the archive reader converts each entry's time), the zone is named once for the process so that
// it is read once; the zone stays the system's. A program started by this one inherits the name.
// Nothing on Windows, whose run-time library reads the zone once.
void read_time_zone_once();
// Called first thing: lets the process open as many files as the system allows it (the soft limit on
// open descriptors raised to the hard one), so that a change of an item of many folders, which holds
// some of them open, never meets the usual soft limit of 1,024. Nothing on Windows, where handles have
// no such limit (the C run-time's own table of 8,192 files is not used for them).
void raise_open_files_limit();
// The running program's own executable; nothing when it cannot be determined.
std::optional<std::filesystem::path> current_executable();

// ---------------------------------------------------------------------------------------------------
// Data protection for the current user: bytes sealed so that only the same user (on the same computer)
// can open them again. Windows: DPAPI (CryptProtectData, current user). Portable: AES-256-GCM with a
// random per-user key kept in a file that only the user can read, in a folder apart from the data
// folder (see make_user_key_protection).

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The sealed form of `plaintext`; nothing when the system refuses.
  virtual std::optional<std::string> protect(std::string_view plaintext) = 0;
  // The plaintext again; nothing when the bytes cannot be opened (another user's, another computer's,
  // damaged, or no key).
  virtual std::optional<std::string> unprotect(std::string_view sealed) = 0;
  // What the protection had to repair on its way since the last call, one line each, for the caller to
  // log (this layer has no log): a damaged key set aside, for one. The call empties the list.
  virtual std::vector<std::string> take_notices() { return {}; }
};

// ---------------------------------------------------------------------------------------------------
// The machine's identity: Windows keeps it as the registry value MachineGuid under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography; the portable build reads /etc/machine-id.

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  // The identity text as stored (not trimmed); nothing when it is missing or unreadable.
  virtual std::optional<std::string> machine_guid() const = 0;
};

// ---------------------------------------------------------------------------------------------------

// The operating-system services, one of each (MetaTrader 4 or 5 is the catalogue's `Platform`).
struct SystemServices {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<DataProtection> data_protection;
  std::shared_ptr<MachineIdentity> machine;
};

// The implementations of the system the program runs on (Windows services, or their portable forms).
std::shared_ptr<SystemServices> make_default_platform();

// Portable pieces, exposed for tests and for other implementations to reuse.
std::shared_ptr<Registry> make_empty_registry();
std::shared_ptr<Environment> make_process_environment();
// The machine GUID read through a registry: REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ
// (inner separators as line feeds), trailing NULs removed; nothing for a missing key or another type.
std::shared_ptr<MachineIdentity> make_registry_machine_identity(std::shared_ptr<Registry> registry);
// The whole content of a file (the portable stand-in: /etc/machine-id); nothing when unreadable.
std::shared_ptr<MachineIdentity> make_file_machine_identity(std::filesystem::path file);

#ifndef _WIN32
// The environment variable naming the folder of the portable protection key (tests, several profiles).
inline constexpr const char* kKeyDirEnv = "ZARVIO_KEY_DIR";
// The folder of the key: $ZARVIO_KEY_DIR, else $XDG_CONFIG_HOME/zarvio, else $HOME/.config/zarvio.
std::optional<std::filesystem::path> default_key_dir(const Environment& env);
// AES-256-GCM under a random 32-byte key in `key_dir`/"user.key" (folder mode 0700, file mode 0600,
// created by the first protect(); a key file that others can read or that another user owns is
// refused). Sealed form: "ZK1" | 12-byte nonce | ciphertext | 16-byte tag.
// A key file that cannot be used (not 32 bytes, open to others, another user's, no regular file) is
// never used nor deleted: protect() renames it to "user.key.unusable-<12 hex digits>", makes a new key
// and reports it in take_notices(). What the old key sealed cannot be opened any more.
std::shared_ptr<DataProtection> make_user_key_protection(std::filesystem::path key_dir);
// The same with the folder looked up in the environment at every call (default_key_dir).
std::shared_ptr<DataProtection> make_user_key_protection(std::shared_ptr<Environment> env);
#endif

// The known folder derived from environment variables (the portable rule; Windows uses it first too).
std::optional<std::filesystem::path> known_folder_from_env(const Environment& env, KnownFolder folder);

}  // namespace zrv::platform

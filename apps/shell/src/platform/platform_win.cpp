// The Windows implementations: registry reads, the process list with image paths and command lines,
// CreateProcessW with an argument list, the file manager started by its full path, known folders.
#ifdef _WIN32

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <system_error>

#include "build_config.hpp"
#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace zrv::platform {
namespace {

// Answers the platform interfaces with Win32 calls, turning UTF-8 text into UTF-16 on the way in
// and back on the way out. make_default_platform builds the objects and shares them: the opener
// starts Explorer through the same process object that callers get, and the machine identity reads
// through the shared registry object. Plain registry reads answer "nothing" on any failure, while
// the autostart code has its own helpers that tell a missing value from a failed read and throw
// for the latter. Failed starts and opens are thrown as std::system_error, so the Windows code
// must be fetched before any clean-up call can overwrite it.
std::wstring wide(std::string_view utf8) {
  std::u16string u = text::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// The length is passed in, so the text needs no terminator. The cast holds because wchar_t is 16
// bits wide on Windows.
std::string narrow(const wchar_t* w, std::size_t n) {
  return text::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

// Refuses text that is not well-formed UTF-16 and then leaves out untouched. D83D DE00 is a pair
// and passes; D83D at the end, or DE00 with no high half before it, gives false.
bool strict_narrow(const wchar_t* w, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        // Step over the low half too, or the next turn would take it for a lone one and refuse a
        // valid pair.
        ++i;
        continue;
      }
      return false;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
  }
  out = narrow(w, n);
  return true;
}

// Any hive other than CurrentUser ends up at the local machine root.
HKEY root_of(RegistryHive hive) { return hive == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

class WinRegistry final : public Registry {
 public:
  // No result means the key could not be opened, for whatever reason; an empty list means it was
  // opened and gave no usable names.
  std::optional<std::vector<std::string>> subkeys(RegistryHive hive, std::string_view key) const override {
    HKEY h = nullptr;
    // The 64-bit view is asked for explicitly: a 32-bit process would otherwise be redirected to
    // WOW6432Node for part of the registry.
    if (RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return std::nullopt;
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      // Key names have at most 255 characters, so 256 leaves room for the terminator. The call
      // overwrites len with the length it found, so it has to be set again for each name.
      DWORD len = 256;
      LONG rc = RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      const RegistryWalkStep step = registry_walk_step(rc);
      if (step == RegistryWalkStep::Stop) break;
      // The index still moves on, so one entry that cannot be read does not end the walk; only
      // Stop does.
      if (step == RegistryWalkStep::Skip) continue;
      std::string s;
      // A name with a lone surrogate is left out: converted with loss, it could no longer be used
      // to open that key.
      if (strict_narrow(name, len, s)) out.push_back(std::move(s));
    }
    RegCloseKey(h);
    return out;
  }

  // Asks for the size first and then reads. A missing key, a missing value and a failed read all
  // give no result.
  std::optional<RegistryValue> value(RegistryHive hive, std::string_view key, std::string_view name) const override {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring wname = wide(name);
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(h, wname.c_str(), nullptr, &type, nullptr, &size);
    std::optional<RegistryValue> out;
    // The value can change between the two calls. If 10 bytes were announced and it is now 24, the
    // read gives ERROR_MORE_DATA with got = 24, and the next turn allocates 24. After four such
    // turns the result stays empty, so a value that keeps growing cannot hold the caller here.
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
      RegistryValue v;
      v.type = type;
      v.data.resize(size);
      DWORD got = size;
      rc = RegQueryValueExW(h, wname.c_str(), nullptr, &type, v.data.empty() ? nullptr : v.data.data(), &got);
      if (rc == ERROR_MORE_DATA) {  // grew in between
        size = got;
        rc = ERROR_SUCCESS;
        continue;
      }
      if (rc == ERROR_SUCCESS) {
        // Type and length come from the read that succeeded, not from the size query: the value
        // may have been replaced or have shrunk since.
        v.type = type;
        v.data.resize(got);
        out = std::move(v);
      }
      break;
    }
    RegCloseKey(h);
    return out;
  }
};

// Command line of another process through NtQueryInformationProcess(ProcessCommandLineInformation).
std::optional<std::wstring> command_line_of(HANDLE process) {
  using NtQuery = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  // Looked up once, on the first call. ntdll is loaded in every process, so a module handle
  // without a reference of its own is enough.
  static const auto fn = reinterpret_cast<NtQuery>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!fn) return std::nullopt;
  constexpr ULONG kProcessCommandLineInformation = 60;
  ULONG len = 0;
  // Called without a buffer only to learn the size. This call is expected to fail, so its status
  // is ignored and len is tested instead.
  fn(process, kProcessCommandLineInformation, nullptr, 0, &len);
  if (len == 0) return std::nullopt;
  std::vector<unsigned char> buf(len);
  // An NTSTATUS below zero is an error.
  if (fn(process, kProcessCommandLineInformation, buf.data(), len, &len) < 0) return std::nullopt;
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  // The buffer starts with a UNICODE_STRING whose text lies further on in the same buffer, so it
  // is copied before buf goes away. Length counts bytes: 20 means 10 characters.
  return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
}

class WinProcesses final : public Processes {
 public:
  // A process that cannot be opened stays in the list with its id alone. If the snapshot itself
  // fails, the list is empty and nothing is thrown.
  std::vector<ProcessEntry> list() const override {
    std::vector<ProcessEntry> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe{};
    // Process32FirstW fails unless the structure's size is filled in first.
    pe.dwSize = sizeof(pe);
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
      ProcessEntry e;
      e.pid = pe.th32ProcessID;
      // The limited right is granted for more processes than the full query right and is enough
      // for the image path.
      HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
      if (h) {
        std::wstring path(32768, L'\0');
        // In: the room in the buffer. Out: the length without the terminator, to which the path is
        // then cut.
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) {
          path.resize(size);
          e.executable = std::filesystem::path(path);
        }
        if (auto cl = command_line_of(h)) {
          int argc = 0;
          // For an empty command line this call gives the path of the current program as the sole
          // element. The loop below starts at 1, past the program name, so that path never shows
          // up as an argument.
          LPWSTR* argv = CommandLineToArgvW(cl->c_str(), &argc);
          if (argv) {
            for (int i = 1; i < argc; ++i) e.arguments.push_back(narrow(argv[i], wcslen(argv[i])));
            // The array and its strings are one block, so a single free releases them all.
            LocalFree(argv);
          }
        }
        CloseHandle(h);
      }
      out.push_back(std::move(e));
    }
    CloseHandle(snap);
    return out;
  }

  // Gives the exit code when the request waits, and no value otherwise. A program that cannot be
  // started throws in both cases.
  std::optional<int> start(const ProcessStart& request) override {
    if (request.elevated) return start_elevated(request);
    std::wstring cmd = windows_command_line(request);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    DWORD flags = request.hidden ? CREATE_NO_WINDOW : 0;
    // Without a folder in the request a null pointer is passed, and the child starts in this
    // process's current directory.
    std::wstring cwd = request.working_dir ? request.working_dir->native() : std::wstring();
    // The program is passed apart from the command line, so Windows does not have to guess where
    // an unquoted path with spaces ends. cmd must be a writable buffer, since CreateProcessW may
    // change it in place. FALSE keeps this process's handles from being inherited.
    if (!CreateProcessW(request.program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        request.working_dir ? cwd.c_str() : nullptr, &si, &pi)) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    }
    // The thread handle is not needed; the process handle now belongs to finish, which closes it.
    CloseHandle(pi.hThread);
    return finish(pi.hProcess, request.wait);
  }

 private:
  // Waits for the process when asked and gives its exit code; closes the handle either way.
  static std::optional<int> finish(HANDLE process, bool wait) {
    std::optional<int> code;
    if (wait) {
      WaitForSingleObject(process, INFINITE);
      DWORD exit_code = 0;
      if (!GetExitCodeProcess(process, &exit_code)) {
        // Read before CloseHandle, which could replace the last error.
        DWORD err = GetLastError();
        CloseHandle(process);
        throw std::system_error(static_cast<int>(err), std::system_category());
      }
      // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
      // -1073741819.
      code = static_cast<int>(exit_code);
    }
    CloseHandle(process);
    return code;
  }

  // The shell's "runas" verb shows the administrator prompt; the user declining it fails the call with
  // ERROR_CANCELLED. The shell may run the verb through COM, so the thread takes part in COM for it.
  static std::optional<int> start_elevated(const ProcessStart& request) {
    // These strings must live until ShellExecuteExW returns, because info holds only pointers into
    // them.
    const std::wstring params = wide(windows_arguments_text(request));
    const std::wstring file = request.program.native();
    const std::wstring cwd = request.working_dir ? request.working_dir->native() : std::wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS is what makes the call hand back hProcess. NOASYNC makes it finish its work
    // before returning, which matters because the thread may leave COM right after.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.lpDirectory = request.working_dir ? cwd.c_str() : nullptr;
    info.nShow = request.hidden ? SW_HIDE : SW_SHOWNORMAL;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const BOOL ok = ShellExecuteExW(&info);
    // Saved at once, since CoUninitialize may change the last error.
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    // S_FALSE, for a thread already in COM, counts as success and must be balanced too. When the
    // thread is in COM with another threading model, CoInitializeEx fails; the start has still
    // been tried, and there is nothing to undo.
    if (SUCCEEDED(init)) CoUninitialize();
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category());
    // No process handle: the shell handed the file to a program already running.
    if (!info.hProcess) {
      // A caller that waits expects an exit code, and without a handle there is none to give.
      if (request.wait) throw std::system_error(ERROR_INVALID_HANDLE, std::system_category());
      return std::nullopt;
    }
    return finish(info.hProcess, request.wait);
  }
};

class WinEnvironment final : public Environment {
 public:
  // A variable that is set but empty is told apart from one that is not set: the size query gives
  // 1 for the terminator, and the result is an empty string.
  std::optional<std::string> get(std::string_view name) const override {
    std::wstring wname = wide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    // The first call counts the terminator and the second does not: for "abc" they give 4 and 3,
    // so this drops the trailing null.
    buf.resize(n);
    return narrow(buf.data(), buf.size());
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    std::vector<std::pair<std::string, std::string>> out;
    LPWCH block = GetEnvironmentStringsW();
    if (!block) return out;
    // The strings lie end to end, each with its own terminator, and an empty string ends the
    // block. The + 1 steps over the terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\\" begin with '='; the name ends at the first '=' after the first char.
      auto eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      // For "=C:=C:\dir" the separator is at index 3, giving the name "=C:" and the value
      // "C:\dir".
      out.emplace_back(narrow(entry.data(), eq), narrow(entry.data() + eq + 1, entry.size() - eq - 1));
    }
    FreeEnvironmentStringsW(block);
    return out;
  }
  std::optional<std::filesystem::path> known_folder(KnownFolder folder) const override {
    // The Desktop may be redirected (to OneDrive, a network share): %USERPROFILE%\Desktop is then no
    // Desktop at all, and only the system knows where it went. The others follow their variables first.
    const bool system_first = folder == KnownFolder::Desktop;
    if (!system_first)
      if (auto p = known_folder_from_env(*this, folder)) return p;
    const KNOWNFOLDERID* id = nullptr;
    switch (folder) {
      case KnownFolder::RoamingAppData: id = &FOLDERID_RoamingAppData; break;
      case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
      case KnownFolder::ProgramFiles: id = &FOLDERID_ProgramFiles; break;
      case KnownFolder::ProgramFilesX86: id = &FOLDERID_ProgramFilesX86; break;
      case KnownFolder::ProgramData: id = &FOLDERID_ProgramData; break;
      case KnownFolder::UserProfile: id = &FOLDERID_Profile; break;
      case KnownFolder::Public: id = &FOLDERID_Public; break;
      case KnownFolder::Desktop: id = &FOLDERID_Desktop; break;
      case KnownFolder::PublicDesktop: id = &FOLDERID_PublicDesktop; break;
      case KnownFolder::StartMenuPrograms: id = &FOLDERID_Programs; break;
      case KnownFolder::CommonStartMenuPrograms: id = &FOLDERID_CommonPrograms; break;
      case KnownFolder::Windows: id = &FOLDERID_Windows; break;
    }
    // Still null for a value outside the listed folders.
    if (!id) return std::nullopt;
    PWSTR raw = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &raw)) && raw) out = std::filesystem::path(raw);
    // Has to be freed even when the call failed; a null pointer is accepted. The path was copied
    // into out before.
    CoTaskMemFree(raw);
    // Only the Desktop still has its variables to try here; for the other folders they were asked
    // first and gave nothing.
    if (!out && system_first) return known_folder_from_env(*this, folder);
    return out;
  }
};

// The file manager is started by its full path under the Windows folder, never looked up by name.
class ExplorerOpener final : public Opener {
 public:
  ExplorerOpener(std::shared_ptr<Processes> processes, std::shared_ptr<Environment> env)
      : processes_(std::move(processes)), env_(std::move(env)) {}
  void open_folder(const std::filesystem::path& path) override {
    wchar_t dir[MAX_PATH];
    UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    // Zero is a failure. MAX_PATH or more is the room that would be needed, and dir then holds no
    // usable path.
    if (n == 0 || n >= MAX_PATH) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    ProcessStart req;
    req.program = std::filesystem::path(std::wstring(dir, n)) / L"explorer.exe";
    req.arguments = {text::path_text(path)};
    req.quoting = Quoting::Explorer;
    processes_->start(req);
  }
  void open_item(const std::string& path_or_url) override {
    // ShellExecuteExW, not ShellExecuteW: only the former leaves its error where GetLastError finds it.
    // No message box of the system's own: the caller reports the failure.
    const std::wstring w = wide(path_or_url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = w.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      const DWORD error = GetLastError();
      // Error 0 would make an exception that reads as success, so a failure without a code is
      // reported as a missing association.
      throw std::system_error(static_cast<int>(error ? error : ERROR_NO_ASSOCIATION), std::system_category());
    }
  }
  // Explorer opens the holding folder with the file selected; the file itself is not opened.
  void reveal_file(const std::filesystem::path& file) override {
    // SHOpenFolderAndSelectItems needs COM on the calling thread. The result is kept so that only
    // a successful call is balanced below.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str());
    // With a count of zero, item names the thing to select and its parent is the folder that
    // opens. A path that cannot be turned into an item list counts as a plain failure.
    HRESULT hr = item ? SHOpenFolderAndSelectItems(item, 0, nullptr, 0) : E_FAIL;
    if (item) ILFree(item);
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) throw std::system_error(static_cast<int>(hr), std::system_category());
  }

 private:
  std::shared_ptr<Processes> processes_;
  std::shared_ptr<Environment> env_;
};

// The per-user Run key, one value named after the program, holding its quoted executable path; and
// the value of the same name under StartupApproved\Run, where Task Manager and Settings mark an entry
// that the user switched off (the Run value then stays, and Windows skips it).
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kStartupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Registry functions return their error code directly, so it is passed in here instead of being
// taken from GetLastError.
std::string win_error_text(LONG rc) {
  return os_error_text(std::error_code(static_cast<int>(rc), std::system_category()));
}

// One value of a key of the current user; nothing when the key or the value is not there. Throws
// AutostartError on any other failure.
std::optional<RegistryValue> user_value(const wchar_t* key, const std::wstring& name) {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &h);
  // Only this code means "not there". A denied key throws, so that it is not mistaken for a
  // switched-off autostart.
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw AutostartError(win_error_text(rc));
  RegistryValue v;
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(h, name.c_str(), nullptr, nullptr, nullptr, &size);
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
    v.data.resize(size);
    DWORD got = size;
    rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, v.data.empty() ? nullptr : v.data.data(), &got);
    v.type = type;
    if (rc == ERROR_MORE_DATA) {  // grew in between
      size = got;
      // Put back to success so that the loop runs again, now with the larger size.
      rc = ERROR_SUCCESS;
      continue;
    }
    v.data.resize(got);
    break;
  }
  // Closed ahead of the checks below, so that neither the early return nor the throw leaves the
  // key open.
  RegCloseKey(h);
  // Also covers a value that was deleted between the size query and the read.
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw AutostartError(win_error_text(rc));
  return v;
}

// Removes one value of a key of the current user; a missing key or value is no failure.
void delete_user_value(const wchar_t* key, const std::wstring& name) {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &h);
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc != ERROR_SUCCESS) throw AutostartError(win_error_text(rc));
  rc = RegDeleteValueW(h, name.c_str());
  RegCloseKey(h);
  // A value that is already gone is the wanted state, so removing it twice works.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw AutostartError(win_error_text(rc));
}

// A REG_EXPAND_SZ text with its environment variables filled in.
std::string expanded(const std::string& text) {
  const std::wstring w = wide(text);
  DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
  // If expansion fails, the caller gets its text back as it was, variables included.
  if (n == 0) return text;
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(w.c_str(), out.data(), n);
  if (n == 0) return text;
  // The count includes the terminator. If %X% is C:\b, then "%X%\a" becomes the 6 characters
  // C:\b\a, n is 7, and the text is cut to 6.
  out.resize(n - 1);
  return narrow(out.data(), out.size());
}

// Keeps no state besides the value name. Each question goes to the registry again, so a change
// made in Task Manager or Settings is seen at the next call.
class RunKeyAutostart final : public Autostart {
 public:
  explicit RunKeyAutostart(std::string value_name) : name_(wide(value_name)) {}

  bool is_enabled() override {
    const auto run = user_value(kRunKey, name_);
    // Without a Run value there is nothing to start, whatever the approval entry says.
    if (!run) return false;
    auto command = registry_value_text(*run);
    // Only this type has its variables filled in; in a plain REG_SZ, percent signs are ordinary
    // characters.
    if (command && run->type == kRegExpandSz) command = expanded(*command);
    std::optional<std::vector<std::uint8_t>> approved;
    // A missing approval entry stays "no value", which is not the same as an entry with empty
    // data.
    if (auto v = user_value(kStartupApprovedKey, name_)) approved = std::move(v->data);
    const auto exe = current_executable();
    // If the program's own path is unknown, the command cannot be compared with it, and the answer
    // is "off".
    return exe && windows_autostart_on(command, approved, text::path_text(*exe));
  }

  void enable() override {
    auto exe = current_executable();
    if (!exe) throw AutostartError("cannot determine the program's own path");
    // The quotes keep a path such as C:\Program Files\x.exe together as one word.
    std::wstring command = L"\"" + exe->wstring() + L"\"";
    HKEY h = nullptr;
    // Opens the key, or creates it when the user has none yet, so a missing Run key is no failure
    // here.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) throw AutostartError(win_error_text(rc));
    // The size is in bytes and includes the terminator: a command of 10 characters is written as
    // 22 bytes.
    rc = RegSetValueExW(h, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    // Thrown before the approval entry is touched, so a failed write leaves the user's "off" mark
    // in place.
    if (rc != ERROR_SUCCESS) throw AutostartError(win_error_text(rc));
    // Switching it on here overrides an earlier "off" in the start-up list.
    delete_user_value(kStartupApprovedKey, name_);
  }

  // The approval entry stays behind, which does no harm to is_enabled: that stops at the missing
  // Run value.
  void disable() override { delete_user_value(kRunKey, name_); }

 private:
  std::wstring name_;
};

}  // namespace

std::wstring windows_command_line(const ProcessStart& request) { return wide(windows_command_line_text(request)); }

// Nothing to set here; the TZ default belongs to the POSIX side.
void read_time_zone_once() {}

// Windows has no RLIMIT_NOFILE to raise.
void raise_open_files_limit() {}

std::optional<std::string> dpi_awareness() {
  // Looked up, not imported: Windows before 10 (1607) has neither function.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return std::nullopt;
  using Current = DPI_AWARENESS_CONTEXT(WINAPI*)();
  using Equal = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
  const auto current =
      reinterpret_cast<Current>(reinterpret_cast<void*>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  const auto equal =
      reinterpret_cast<Equal>(reinterpret_cast<void*>(GetProcAddress(user32, "AreDpiAwarenessContextsEqual")));
  // Both functions are needed: a context is an opaque handle that must be compared by the system
  // call, not with ==.
  if (current && equal) {
    // This is the calling thread's context, which may differ from that of other threads in the
    // process.
    const DPI_AWARENESS_CONTEXT context = current();
    const std::pair<DPI_AWARENESS_CONTEXT, const char*> known[] = {
        {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, "per-monitor v2"},
        {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE, "per-monitor"},
        {DPI_AWARENESS_CONTEXT_SYSTEM_AWARE, "system"},
        {DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED, "unaware, scaled by GDI"},
        {DPI_AWARENESS_CONTEXT_UNAWARE, "unaware"},
    };
    for (const auto& [candidate, name] : known)
      if (equal(context, candidate)) return name;
  }
  // Reached without the newer functions, or when no known context matched. This call gives only
  // yes or no, so per-monitor awareness is also reported as "system" here.
  return IsProcessDPIAware() ? "system" : "unaware";
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut and the buffer size is returned, so only a smaller number
    // proves that it is whole. The buffer grows from 260 to 520 to 1040 characters and so on until
    // that holds.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::shared_ptr<Environment> make_process_environment() { return std::make_shared<WinEnvironment>(); }

std::shared_ptr<DataProtection> make_dpapi_protection();  // platform/dpapi_win.cpp

std::shared_ptr<SystemServices> make_default_platform() {
  auto p = std::make_shared<SystemServices>();
  p->registry = std::make_shared<WinRegistry>();
  // One object serves both callers and the opener.
  auto procs = std::make_shared<WinProcesses>();
  p->processes = procs;
  p->environment = make_process_environment();
  // The environment must be set before this line, because the pointer is copied into the opener
  // here. The same goes for the registry and the machine identity below.
  p->opener = std::make_shared<ExplorerOpener>(procs, p->environment);
  // The product name becomes the name of the registry value. If it changed, an entry written under
  // the old name would be neither found nor removed.
  p->autostart = std::make_shared<RunKeyAutostart>(build::kProductName);
  p->data_protection = make_dpapi_protection();
  p->machine = make_registry_machine_identity(p->registry);
  return p;
}

}  // namespace zrv::platform

#endif  // _WIN32

/*
 * Gives a test under Wine a drive letter that it can point at different Linux folders, by changing
 * a symbolic link in the prefix with the system's own ln and rm. The constructor picks the letter,
 * point_at() makes a folder and links the letter to it, and the destructor takes both away. Since
 * the Linux programs cannot be waited for, each step watches the drive for the expected result.
 */
#include "support/wine_drive.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <cwctype>
#include <functional>
#include <system_error>

#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace zrv::test {
namespace fs = std::filesystem;

namespace {

// Runs a Linux program, which Wine starts but cannot wait for: `done` is asked until it holds (10 s at
// most).
bool run_linux_program(const std::wstring& program, std::wstring command_line, const std::function<bool()>& done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets this function's own copy.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 500 && !done(); ++i) Sleep(20);
  return done();
}

std::wstring wide(const std::string& s) { return text::path_from_text(s).wstring(); }

}  // namespace

WineDrive::WineDrive() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix) return;
  for (wchar_t c = L'P'; c <= L'Y' && !letter_; ++c) {
    if (GetFileAttributesW((std::wstring(1, c) + L":\\").c_str()) == INVALID_FILE_ATTRIBUTES) letter_ = c;
  }
  base_ = std::string(prefix) + "/zrv-drive-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::string(1, static_cast<char>(letter_));
}

WineDrive::~WineDrive() {
  if (!letter_) return;
  // The link goes first: with the folders already gone it would lead nowhere, and root() would
  // look absent before rm had run.
  run_linux_program(L"Z:\\bin\\rm", L"/bin/rm -f " + wide(link()), [&] { return !fs::exists(root()); });
  std::error_code ec;
  fs::remove_all(text::path_from_text("Z:" + base_), ec);
}

std::string WineDrive::link() const {
  // "/w/zrv-drive-42-P" gives "/w/dosdevices/p:".
  return base_.substr(0, base_.rfind('/')) + "/dosdevices/" + std::string(1, static_cast<char>(towlower(letter_))) +
         ":";
}

fs::path WineDrive::folder(const std::string& name) const { return text::path_from_text("Z:" + base_ + "/" + name); }

bool WineDrive::point_at(const std::string& name) {
  if (!letter_) return false;
  fs::create_directories(folder(name));
  const std::string marker = ".zrv-drive-" + name;
  // The marker carries the folder's name, so the wait cannot be satisfied by the folder the letter
  // led to before.
  test::write_file(folder(name) / marker, name);
  const bool pointed =
      run_linux_program(L"Z:\\bin\\ln", L"/bin/ln -sfn " + wide(base_ + "/" + name) + L" " + wide(link()),
                        [&] { return fs::exists(root() / marker); });
  std::error_code ec;
  fs::remove(folder(name) / marker, ec);
  return pointed;
}

}  // namespace zrv::test
#endif

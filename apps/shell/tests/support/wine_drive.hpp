#pragma once
// Under Wine: a drive letter of the prefix's own (its link in the prefix's dosdevices folder), pointed at
// one Linux folder and then at another while a test runs, as `subst` or a mapped network drive can be
// re-pointed on Windows. Wine starts a Linux program (ln) as it starts a Windows one.
#ifdef _WIN32
#include <filesystem>
#include <string>

namespace zrv::test {

class WineDrive {
 public:
  // Takes the first free letter from P on; none outside Wine (false then).
  WineDrive();
  // The letter's link and the folders made for it go.
  ~WineDrive();
  WineDrive(const WineDrive&) = delete;
  WineDrive& operator=(const WineDrive&) = delete;

  explicit operator bool() const { return letter_ != 0; }
  // "X:\".
  std::filesystem::path root() const { return std::wstring(1, letter_) + L":\\"; }
  // The Linux folder `name` made for the letter, as Windows reaches it without the letter (Z:).
  std::filesystem::path folder(const std::string& name) const;
  // Points the letter at folder(name) and waits until the letter leads there. False when it does not.
  bool point_at(const std::string& name);

 private:
  std::string link() const;  // the letter's link in the prefix (a Linux path)

  wchar_t letter_ = 0;
  std::string base_;  // the Linux path of the folders made for it
};

}  // namespace zrv::test
#endif

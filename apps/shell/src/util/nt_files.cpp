#include "util/nt_files.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>

#include <cstring>

namespace zrv::nt {
namespace fs = std::filesystem;

namespace {

// What the headers of the build do not declare, as the system documents it: the information classes
// of a rename and a delete with flags, and the rename's flag that replaces a read-only file.
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameIgnoreReadOnly = 0x40;

struct Ntdll {
  decltype(&NtCreateFile) create = nullptr;
  decltype(&NtSetInformationFile) set_information = nullptr;
  decltype(&RtlNtStatusToDosError) to_error = nullptr;

  Ntdll() {
    const HMODULE dll = GetModuleHandleW(L"ntdll.dll");
    if (!dll) return;
    const auto find = [&]<class Fn>(Fn& fn, const char* name) {
      fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    };
    find(create, "NtCreateFile");
    find(set_information, "NtSetInformationFile");
    find(to_error, "RtlNtStatusToDosError");
  }
  bool ready() const { return create && set_information && to_error; }
};

const Ntdll& ntdll() {
  static const Ntdll functions;
  return functions;
}

std::error_code not_available() { return {ERROR_CALL_NOT_IMPLEMENTED, std::system_category()}; }

std::error_code status_error(NTSTATUS status) {
  return {static_cast<int>(ntdll().to_error(status)), std::system_category()};
}

// The name as the native calls take it; false when it is too long for one.
bool counted_name(const std::wstring& name, UNICODE_STRING& out) {
  if (name.size() * sizeof(wchar_t) > 0xfffe) return false;
  out.Buffer = const_cast<PWSTR>(name.c_str());
  out.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  out.MaximumLength = out.Length;
  return true;
}

// The statuses of a system or volume that does not know a class with flags (an older Windows, FAT, Wine):
// the plain class is asked instead.
bool class_not_known(NTSTATUS status) {
  return status == static_cast<NTSTATUS>(0xC0000002L)      // STATUS_NOT_IMPLEMENTED
         || status == static_cast<NTSTATUS>(0xC0000003L)   // STATUS_INVALID_INFO_CLASS
         || status == static_cast<NTSTATUS>(0xC000000DL)   // STATUS_INVALID_PARAMETER
         || status == static_cast<NTSTATUS>(0xC00000BBL);  // STATUS_NOT_SUPPORTED
}

// Takes the read-only attribute off the object open at `h` (FILE_WRITE_ATTRIBUTES access); a link is
// left as it is.
void clear_read_only(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return;
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace

void Handle::reset(void* h) noexcept {
  if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool is_not_found(const std::error_code& ec) noexcept {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND);
}

std::error_code open_at(void* dir, const fs::path& leaf, const OpenHow& how, Handle& out) {
  out.reset();
  if (!dir) {
    HANDLE h = CreateFileW(leaf.c_str(), how.access, how.share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (how.follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
    out.reset(h);
    return {};
  }
  const Ntdll& f = ntdll();
  if (!f.ready()) return not_available();
  UNICODE_STRING name;
  if (!counted_name(leaf.native(), name)) return {ERROR_FILENAME_EXCED_RANGE, std::system_category()};
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE, static_cast<HANDLE>(dir), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const ULONG options = how.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                        (how.follow ? 0 : FILE_OPEN_REPARSE_POINT);
  const NTSTATUS status = f.create(&h, how.access | SYNCHRONIZE, &attrs, &io, nullptr, how.attributes, how.share,
                                   how.disposition, options, nullptr, 0);
  if (status < 0) return status_error(status);
  out.reset(h);
  return {};
}

std::error_code attributes_at(void* dir, const fs::path& leaf, std::uint32_t& attributes) {
  // Opened for its attributes, which no share mode refuses: NtQueryAttributesFile, which opens nothing,
  // does not look the name up inside the folder given under Wine 8.
  Handle h;
  FILE_BASIC_INFO basic{};
  if (std::error_code ec = open_at(dir, leaf, {.access = FILE_READ_ATTRIBUTES}, h)) return ec;
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return {static_cast<int>(GetLastError()), std::system_category()};
  attributes = basic.FileAttributes;
  return {};
}

std::error_code kind_of(void* h, Kind& kind) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(static_cast<HANDLE>(h), FileAttributeTagInfo, &tag, sizeof tag))
    return {static_cast<int>(GetLastError()), std::system_category()};
  const Entry e{{}, tag.FileAttributes, tag.ReparseTag};
  kind = {e.is_link(), e.is_folder()};
  return {};
}

std::error_code rename_open(void* file, void* to_dir, const fs::path& leaf, bool replace) {
  const Ntdll& f = ntdll();
  if (!f.ready()) return not_available();
  const std::wstring& name = leaf.native();
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  if (bytes > 0xfffe) return {ERROR_FILENAME_EXCED_RANGE, std::system_category()};
  std::vector<LONGLONG> buf((sizeof(FILE_RENAME_INFO) + bytes) / sizeof(LONGLONG) + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS | kRenameIgnoreReadOnly
                        : FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = static_cast<HANDLE>(to_dir);
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  const ULONG size = static_cast<ULONG>(buf.size() * sizeof(LONGLONG));
  IO_STATUS_BLOCK io{};
  NTSTATUS status = f.set_information(static_cast<HANDLE>(file), &io, info, size, kFileRenameInformationEx);
  if (status >= 0) return {};
  if (!class_not_known(status)) return status_error(status);
  // The plain rename, which refuses to replace a read-only file: the attribute is taken off the one
  // replaced (found inside the same folder, a link there left as it is).
  if (replace) {
    Handle target;
    if (!open_at(to_dir, leaf, {.access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES}, target)) {
      Kind kind;
      if (!kind_of(target.get(), kind) && !kind.link) clear_read_only(target.get());
    }
  }
  info->Flags = 0;
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  status = f.set_information(static_cast<HANDLE>(file), &io, info, size, FileRenameInformation);
  return status < 0 ? status_error(status) : std::error_code();
}

std::error_code mark_deleted(void* file) {
  const Ntdll& f = ntdll();
  if (!f.ready()) return not_available();
  const HANDLE h = static_cast<HANDLE>(file);
  IO_STATUS_BLOCK io{};
  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  const NTSTATUS with_flags = f.set_information(h, &io, &ex, sizeof ex, kFileDispositionInformationEx);
  if (with_flags >= 0) return {};
  // Where the volume or system takes only the plain form (or not the flag that ignores read-only), the
  // read-only attribute is taken off first. Any other refusal (a folder not empty) stands.
  if (!class_not_known(with_flags) && with_flags != static_cast<NTSTATUS>(0xC0000121L))  // STATUS_CANNOT_DELETE
    return status_error(with_flags);
  Kind kind;
  if (!kind_of(h, kind) && !kind.link) clear_read_only(h);
  FILE_DISPOSITION_INFO plain{TRUE};
  const NTSTATUS status = f.set_information(h, &io, &plain, sizeof plain, FileDispositionInformation);
  return status < 0 ? status_error(status) : std::error_code();
}

std::error_code remove_at(void* dir, const fs::path& leaf, bool& removed) {
  removed = false;
  Handle h;
  std::error_code ec = open_at(dir, leaf, {.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES}, h);
  if (is_not_found(ec)) return {};
  if (ec || (ec = mark_deleted(h.get()))) return ec;
  removed = true;
  return {};
}

bool Entry::is_link() const noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag);
}

bool Entry::is_folder() const noexcept { return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(); }

std::error_code list_folder(void* dir, std::vector<Entry>& out) {
  std::vector<LONGLONG> buf(8 * 1024);  // 64 KiB, aligned for the records
  for (auto cls = FileIdBothDirectoryRestartInfo;; cls = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(dir), cls, buf.data(),
                                      static_cast<DWORD>(buf.size() * sizeof(LONGLONG)))) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return {};
      return {static_cast<int>(err), std::system_category()};
    }
    const auto* at = reinterpret_cast<const unsigned char*>(buf.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      // For a reparse point the listing gives its tag where the extended attributes' size would be.
      if (name != L"." && name != L"..") out.push_back({std::move(name), info->FileAttributes, info->EaSize});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
}

}  // namespace zrv::nt
#endif

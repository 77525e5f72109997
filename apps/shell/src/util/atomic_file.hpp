#pragma once
// Replacing a file whole: the bytes go to a temporary file in the same folder, are flushed to disk, and
// the temporary file is renamed over the target. Readers see the old content or the new one, never a
// mix; a failure leaves the old file as it was and removes the temporary file.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zrv {

// Who may read the new file. OwnerOnly: mode 0600 on POSIX systems, from the moment the temporary file
// exists (on Windows the folder's access list applies, which for the user's own data folder is the user).
enum class FileAccess { Default, OwnerOnly };

// Returns the operating system's error, or an empty code on success. Never throws.
std::error_code try_atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                      FileAccess access = FileAccess::Default) noexcept;

}  // namespace zrv

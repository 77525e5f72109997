#pragma once
// Copying one file over another.
#include <filesystem>
#include <system_error>

namespace zrv {

// Copies the file `from` to `to`, replacing `to` when it exists (the copy is not atomic: a reader may
// see it half-written). Sets `ec` on failure. std::filesystem's own copy cannot be used for this on
// Windows: MinGW's library refuses any existing target there, whatever the options say.
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

}  // namespace zrv

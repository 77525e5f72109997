#pragma once
// The one name the system itself gives an existing file or folder, for comparing paths that may be
// spelled in several ways.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zrv {

// The existing file or folder's own absolute path: links, junctions, "." and ".." resolved; on Windows
// taken from the opened file (GetFinalPathNameByHandleW), so each component has the letter case stored
// on disk, short 8.3 names become long names and a substituted drive its real one; the extended-length
// prefixes are taken off as strip_extended_prefix says. Fails (ec set) for a path that does not exist.
// MinGW's std::filesystem::canonical resolves none of this on Windows: it keeps the case and the short
// names as typed.
std::filesystem::path real_path(const std::filesystem::path& p, std::error_code& ec);

// `p` made absolute as the system makes it: on Windows by GetFullPathNameW (the current drive and folder
// put in front, "." and ".." of an ordinary path taken out by their text, as the system does before it
// opens a path; an extended-length path as it stands), then the extended-length prefixes taken off as
// strip_extended_prefix says, so that "\\?\C:\x" and "C:\x" are one path and "\\server\share\x" keeps its
// server and share. MinGW's std::filesystem::absolute mangles both forms. Elsewhere
// std::filesystem::absolute. Fails (ec set) for an empty path or one the system refuses.
std::filesystem::path absolute_path(const std::filesystem::path& p, std::error_code& ec);

// Text rule of real_path on Windows: "\\?\C:\..." without its prefix, and "\\?\UNC\server\share\..." as
// "\\server\share\...", when the rest is an ordinary path (under 261 UTF-16 units and every component
// a valid ordinary name: not empty, no control character or any of * / : < > ? \ | ", no trailing dot
// or space, no reserved device name as its stem). Otherwise the text unchanged.
std::string strip_extended_prefix(std::string_view text);

}  // namespace zrv

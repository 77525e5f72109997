#pragma once
// "Is this file there?" with the three answers a change of a terminal's files must tell apart: a
// pulled stick or an I/O error is not an absent file.
#include <filesystem>
#include <functional>
#include <system_error>

namespace zrv {

enum class Presence {
  Present,  // something (a file, folder or link, not followed) has that name
  Absent,   // the system says there is no such name, and the folder that would hold it is there
  Unknown,  // the system could not tell (an I/O error, a volume gone, access refused): `ec` says why
};

// Whether anything is at `p` (links not followed). Absent only when the lookup fails with "no such
// file" (or a part of the way is a file) and the nearest folder above that is there can be read;
// any other failure, or no folder above at all (a drive or mount gone), is Unknown with `ec` set.
// Never throws.
Presence file_presence(const std::filesystem::path& p, std::error_code& ec);

// Whether something is at `p` (links not followed), for a change that must not go on when it cannot
// tell: Unknown throws AppError (the converted system error, SystemIo for an I/O error) "cannot tell
// whether '<p>' is there: <system text>; nothing was changed".
bool file_is_there(const std::filesystem::path& p);

// The answer `presence` (with the `ec` it set) gave for `p`, as file_is_there gives it: Unknown throws.
bool known_presence(const std::filesystem::path& p, Presence presence, const std::error_code& ec);

// Tests: a function asked before each look-up of file_presence; an error it returns is that look-up's
// failure (Unknown). Returns the previous one; an empty function removes it.
using PresenceFault = std::function<std::error_code(const std::filesystem::path& p)>;
PresenceFault set_presence_fault(PresenceFault fn);
// The failure the test function gives for `p`; none when there is no function. For the other askers of
// "is it there" (held_folders.hpp), so that tests reach them the same way.
std::error_code presence_fault_for(const std::filesystem::path& p);

}  // namespace zrv

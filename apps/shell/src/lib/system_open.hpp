#pragma once
#include <string>

namespace zrv {

// Hands an address (or a path) to the system's default handler. The program is started directly,
// never through a shell, so nothing in `target` is interpreted. False when it could not be started.
bool open_with_system(const std::string& target);

}  // namespace zrv

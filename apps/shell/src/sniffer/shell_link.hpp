#pragma once
// Shell links (".lnk" files) read as Windows writes them: the target's full path from the link's
// location information, in UTF-16 when the link carries it and otherwise in the system's ANSI code
// page (a link saved on a Chinese Windows holds GBK there), and the command-line arguments from its
// string data.
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

struct ShellLink {
  std::optional<std::string> target;  // UTF-8; nothing when the link holds no local path
  std::string arguments;              // UTF-8
};

// Nothing when the bytes are not a shell link; a part that is damaged or cut short is left out.
// `code_page`: the one the link's narrow texts are in (text::ansi_code_page()).
std::optional<ShellLink> read_shell_link(std::string_view bytes, unsigned code_page);

}  // namespace zrv

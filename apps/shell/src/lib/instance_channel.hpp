#pragma once
// The hand-over between two starts of the program: the running instance listens on a local socket
// named after the application identifier; a second start sends its command-line arguments and working
// folder there and exits. Which instance runs first is decided by the shell's single-instance check.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zrv {

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// The socket's path for an application identifier, in a folder only this user can use:
// $XDG_RUNTIME_DIR, else the temporary folder (on POSIX with the user id in the name), else, when the
// temporary folder is missing or cannot be named (TEMP unset or pointing nowhere), the data folder.
// Nothing when neither can be had: the program then starts without the channel.
std::optional<std::filesystem::path> instance_socket_path(const std::string& identifier);

class InstanceListener {
 public:
  // Calls `on_message` on the listener's own thread for each hand-over; the caller moves it to its
  // main thread. Replaces a stale socket file. Throws std::exception when it cannot listen.
  InstanceListener(std::filesystem::path socket_path, std::function<void(SecondInstance)> on_message);
  ~InstanceListener();  // stops listening and removes the socket file
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one hand-over and waits for the running instance to acknowledge it; false when no instance
// answered within a few seconds. The running instance first names its process id, which
// `before_hand_over` gets before anything is sent: on Windows only a process that has the user's input
// may bring a window to the front, so the second start allows the running one to (it does so through
// the hand-over that follows).
bool send_to_running_instance(const std::filesystem::path& socket_path, const SecondInstance& msg,
                              const std::function<void(std::uint32_t pid)>& before_hand_over = {});

// What the single-instance guard said about this start.
enum class InstanceGuard {
  First,           // this is the only instance
  AnotherRunning,  // another instance holds the guard
  Unavailable,     // the guard could not be made (on Windows, when the running instance is elevated, for
                   // one): another instance may run
};
// What the start does.
enum class StartRole {
  RunFirst,     // runs the program
  HandedOver,   // the running instance took over; this start ends
  NotAnswered,  // no instance answered the hand-over; this start ends all the same
};
// Runs the program only as the first instance; every other start tries `hand_over` and ends, also when
// the guard could not be made: a second full program beside a running one would share its files.
StartRole decide_start(InstanceGuard guard, const std::function<bool()>& hand_over);

}  // namespace zrv

#pragma once
// The hand-over between two starts of the program: the running instance listens on a local socket
// named after the application identifier; a second start sends its command-line arguments and working
// folder there and exits. Which instance runs first is decided by the shell's single-instance check.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zrv {

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// The socket's path for an application identifier, in a folder only this user can use:
// $XDG_RUNTIME_DIR, else the temporary folder with the user id in the name.
std::filesystem::path instance_socket_path(const std::string& identifier);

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
// answered.
bool send_to_running_instance(const std::filesystem::path& socket_path, const SecondInstance& msg);

}  // namespace zrv

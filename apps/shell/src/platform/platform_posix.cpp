// The portable implementations: an empty registry, the process list from /proc, programs started with
// posix_spawn from an argument vector (never through a shell), folders opened with xdg-open.
#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "build_config.hpp"
#include "platform/platform.hpp"
#include "platform/unicode.hpp"

extern char** environ;

namespace zrv::platform {
namespace {

class ProcProcesses final : public Processes {
 public:
  std::vector<ProcessEntry> list() const override {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcessEntry e;
      e.pid = static_cast<std::uint32_t>(std::stoul(name));
      std::error_code lec;
      auto exe = std::filesystem::read_symlink(it->path() / "exe", lec);
      if (!lec) e.executable = std::move(exe);
      std::ifstream f(it->path() / "cmdline", std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::vector<std::string> argv;
      std::size_t start = 0;
      while (start < raw.size()) {
        auto nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        argv.push_back(text::utf8_lossy(std::string_view(raw).substr(start, nul - start)));
        start = nul + 1;
      }
      if (!argv.empty()) e.arguments.assign(argv.begin() + 1, argv.end());
      out.push_back(std::move(e));
    }
    return out;
  }

  std::optional<int> start(const ProcessStart& request) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

    std::vector<std::string> args;
    args.push_back(request.program.string());
    for (const auto& a : request.arguments) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const std::string program = request.program.string();
    // A bare name is looked up in PATH; anything with a folder part is started as given.
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category());

    if (!request.wait) {
      // Reap the child in the background so it does not stay a zombie; the handle is not kept.
      std::thread([pid] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      // posix_spawn reports a failed exec as exit code 127 from the child.
      return code;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }
};

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::shared_ptr<Processes> processes) : processes_(std::move(processes)) {}
  void open_folder(const std::filesystem::path& path) override { open_item(text::path_text(path)); }
  void open_item(const std::string& path_or_url) override {
    ProcessStart req;
    req.program = "xdg-open";
    req.arguments = {path_or_url};
    processes_->start(req);
  }
  // xdg-open has no way to select an item: the holding folder is shown, and the file is never
  // handed to a program.
  void reveal_file(const std::filesystem::path& file) override {
    auto folder = file.parent_path();
    if (folder.empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    open_folder(folder);
  }

 private:
  std::shared_ptr<Processes> processes_;
};

}  // namespace

std::shared_ptr<Opener> make_xdg_opener(std::shared_ptr<Processes> processes) {
  return std::make_shared<XdgOpener>(std::move(processes));
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::shared_ptr<Platform> make_default_platform() {
  auto p = std::make_shared<Platform>();
  p->registry = make_empty_registry();
  auto procs = std::make_shared<ProcProcesses>();
  p->processes = procs;
  p->opener = std::make_shared<XdgOpener>(procs);
  p->environment = make_process_environment();
  p->autostart = make_xdg_autostart(p->environment, build::kAppIdentifier, build::kProductName,
                                    current_executable().value_or(std::filesystem::path("zarvio_shell")));
  p->data_protection = make_user_key_protection(p->environment);
  p->machine = make_file_machine_identity("/etc/machine-id");
  return p;
}

}  // namespace zrv::platform

#endif  // !_WIN32

// The portable implementations: an empty registry, the process list from /proc, programs started with
// posix_spawn from an argument vector (never through a shell), folders opened with xdg-open.
#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "build_config.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

extern char** environ;

namespace zrv::platform {
namespace {

// The whole content of a file under /proc, or the error that stopped the read. A process that ends
// while it is read gives ENOENT or ESRCH, also halfway through.
std::optional<std::string> read_proc_file(const std::filesystem::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool process_has_ended(int error) { return error == ENOENT || error == ESRCH; }

class ProcProcesses final : public Processes {
 public:
  // Processes come and go while the list is read: one that has ended by the time it is looked at is
  // left out, never reported as a failure.
  std::vector<ProcessEntry> list() const override {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcessEntry e;
      e.pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      std::error_code lec;
      auto exe = std::filesystem::read_symlink(it->path() / "exe", lec);
      if (!lec) e.executable = std::move(exe);
      int error = 0;
      auto raw = read_proc_file(it->path() / "cmdline", error);
      if (!raw && process_has_ended(error)) continue;
      // Any other failure (no permission) leaves the process listed without its arguments.
      std::vector<std::string> argv;
      std::size_t start = 0;
      const std::string_view text = raw ? std::string_view(*raw) : std::string_view();
      while (start < text.size()) {
        auto nul = text.find('\0', start);
        if (nul == std::string_view::npos) nul = text.size();
        argv.push_back(text::utf8_lossy(text.substr(start, nul - start)));
        start = nul + 1;
      }
      if (!argv.empty()) e.arguments.assign(argv.begin() + 1, argv.end());
      out.push_back(std::move(e));
    }
    return out;
  }

  std::optional<int> start(const ProcessStart& request) override {
    // No prompt for other rights here; a program that needs them is started by the user.
    if (request.elevated) throw std::system_error(std::make_error_code(std::errc::operation_not_supported));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());
    if (request.discard_output) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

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
    req.discard_output = true;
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

std::optional<std::string> dpi_awareness() { return std::nullopt; }

void raise_open_files_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void read_time_zone_once() {
  // ":" and a file: the zone of that file, as with TZ unset (glibc's default file).
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::shared_ptr<SystemServices> make_default_platform() {
  auto p = std::make_shared<SystemServices>();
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

/*
 * Passes a second start's arguments and working folder to the running instance over a local
 * socket. The listener greets each connection with its process id, reads one line of JSON,
 * acknowledges it and gives the content to a callback; the sender walks through the same steps
 * from the other side. Each message ends with a newline, which both sides use to find its end. The
 * listener's work runs on one thread of its own, while the sender runs its steps on the calling
 * thread under a time limit.
 */
#include "lib/instance_channel.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/data_root.hpp"
#include "core/log.hpp"

namespace zrv {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {
// Caps what either side will buffer: a peer that sends 65536 bytes without a newline makes the
// read fail instead of growing memory.
constexpr std::size_t kMaxMessage = 64 * 1024;
}  // namespace

// Both starts must arrive at the same path, so it depends only on the identifier, the environment
// and the user. With identifier "app", user id 1000, no runtime folder and /tmp as temporary
// folder, it is /tmp/app-1000.sock.
std::optional<std::filesystem::path> instance_socket_path(const std::string& identifier) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const std::string name = identifier + ".sock";
#else
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return fs::path(rt) / (identifier + ".sock");
  const std::string name = identifier + "-" + std::to_string(::getuid()) + ".sock";
#endif
  // A missing or broken TEMP must not stop the program: the data folder serves instead.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec && !temp.empty()) return temp / name;
  try {
    const fs::path data = data_root_dir();
    fs::create_directories(data, ec);
    if (!ec) return data / name;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {
// The sender checks this prefix and reads the number right after it, so "zarvio-instance 4120"
// yields process id 4120. Both ends must keep the same text, trailing space included.
constexpr std::string_view kGreeting = "zarvio-instance ";
constexpr std::chrono::seconds kHandOverAtMost{5};

std::uint32_t own_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::_getpid());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}
}  // namespace

// The acceptor must be declared after io: it is built from io and has to be destroyed before it.
struct InstanceListener::Impl {
  std::filesystem::path path;
  std::function<void(SecondInstance)> on_message;
  asio::io_context io;
  local::acceptor acceptor{io};
  std::thread thread;

  // Each accepted connection starts the next accept, which also keeps io.run() from returning. An
  // error ends this chain. The handler's shared pointer keeps the socket alive while the operation
  // is pending.
  void accept() {
    auto sock = std::make_shared<local::socket>(io);
    acceptor.async_accept(*sock, [this, sock](const boost::system::error_code& ec) {
      if (ec) return;  // closed
      greet(sock);
      accept();
    });
  }

  void greet(const std::shared_ptr<local::socket>& sock) {
    // Asio does not copy the buffer, so the text is held by the completion handler until the write
    // is done.
    auto hello = std::make_shared<std::string>(std::string(kGreeting) + std::to_string(own_pid()) + "\n");
    asio::async_write(*sock, asio::buffer(*hello),
                      [this, sock, hello](const boost::system::error_code& ec, std::size_t) {
                        if (!ec) read(sock);
                      });
  }

  void read(const std::shared_ptr<local::socket>& sock) {
    auto buf = std::make_shared<asio::streambuf>(kMaxMessage);
    asio::async_read_until(*sock, *buf, '\n', [this, sock, buf](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + static_cast<long>(n));
      // With exceptions turned off, text that does not parse gives a discarded value; it is not an
      // object, so the callback is not called for it.
      auto j = nlohmann::json::parse(line, nullptr, false);
      SecondInstance msg;
      if (j.is_object()) {
        if (auto a = j.find("args"); a != j.end() && a->is_array())
          for (auto& v : *a)
            if (v.is_string()) msg.args.push_back(v.get<std::string>());
        if (auto c = j.find("cwd"); c != j.end() && c->is_string()) msg.cwd = c->get<std::string>();
      }
      auto ack = std::make_shared<std::string>("ok\n");
      asio::async_write(*sock, asio::buffer(*ack), [sock, ack](const boost::system::error_code&, std::size_t) {});
      // Runs on the listener's only thread, so a callback that blocks holds up later connections
      // too.
      if (j.is_object() && on_message) on_message(std::move(msg));
    });
  }
};

InstanceListener::InstanceListener(std::filesystem::path socket_path, std::function<void(SecondInstance)> on_message)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->on_message = std::move(on_message);
  std::error_code ec;
  // Binding fails while a file exists at the path. Since this removes whatever is there, only the
  // first instance may create a listener.
  std::filesystem::remove(impl_->path, ec);  // a socket left by an instance that did not end cleanly
  local::endpoint ep(impl_->path.string());
  impl_->acceptor.open(ep.protocol());
#ifndef _WIN32
  // Makes the socket file accessible to its owner alone from the moment it is created. The mask
  // applies to the whole process, so it is put back right after the bind, before a failure is
  // thrown.
  mode_t old = ::umask(0077);
#endif
  boost::system::error_code bec;
  impl_->acceptor.bind(ep, bec);
#ifndef _WIN32
  ::umask(old);
#endif
  if (bec) throw boost::system::system_error(bec);
  impl_->acceptor.listen();
  impl_->accept();
  // Started after the first accept is queued; with no work pending, run() would return at once and
  // the thread would end.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The join must come before the members go, because the thread still uses them. It cannot be done
// from the callback, as a thread cannot join itself.
InstanceListener::~InstanceListener() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

bool send_to_running_instance(const std::filesystem::path& socket_path, const SecondInstance& msg,
                              const std::function<void(std::uint32_t pid)>& before_hand_over) {
  try {
    asio::io_context io;
    local::socket sock(io);
    sock.connect(local::endpoint(socket_path.string()));
    // JSON escapes line breaks inside strings, so the newline added at the end is the only one in
    // the message.
    const std::string line = nlohmann::json{{"args", msg.args}, {"cwd", msg.cwd}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    // Greeting, hand-over, acknowledgement; all of it within the time limit, so that an instance that
    // accepts and never answers cannot hold this start.
    asio::streambuf buf(kMaxMessage);
    // Stays false if a step fails or time runs out.
    bool acknowledged = false;
    asio::async_read_until(sock, buf, '\n', [&](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      std::string hello(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
      // Without this, the next read would find the greeting's own newline and take it for the
      // acknowledgement.
      buf.consume(n);
      if (hello.rfind(kGreeting, 0) != 0) return;
      const std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(hello.c_str() + kGreeting.size(), nullptr, 10));
      if (before_hand_over && pid != 0) before_hand_over(pid);
      asio::async_write(sock, asio::buffer(line), [&](const boost::system::error_code& wec, std::size_t) {
        if (wec) return;
        asio::async_read_until(sock, buf, '\n',
                               [&](const boost::system::error_code& rec, std::size_t) { acknowledged = !rec; });
      });
    });
    // The handlers run only inside this call, so the locals they refer to are still alive. It
    // returns early once no step is pending.
    io.run_for(kHandOverAtMost);
    return acknowledged;
  } catch (const std::exception&) {
    return false;
  }
}

// The first instance never calls hand_over; the other two guard results are treated alike.
StartRole decide_start(InstanceGuard guard, const std::function<bool()>& hand_over) {
  if (guard == InstanceGuard::First) return StartRole::RunFirst;
  return hand_over() ? StartRole::HandedOver : StartRole::NotAnswered;
}

}  // namespace zrv

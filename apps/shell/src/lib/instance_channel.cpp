#include "lib/instance_channel.hpp"

#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/log.hpp"

namespace zrv {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {
constexpr std::size_t kMaxMessage = 64 * 1024;
}

std::filesystem::path instance_socket_path(const std::string& identifier) {
#ifdef _WIN32
  return std::filesystem::temp_directory_path() / (identifier + ".sock");
#else
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
    return std::filesystem::path(rt) / (identifier + ".sock");
  return std::filesystem::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()) + ".sock");
#endif
}

struct InstanceListener::Impl {
  std::filesystem::path path;
  std::function<void(SecondInstance)> on_message;
  asio::io_context io;
  local::acceptor acceptor{io};
  std::thread thread;

  void accept() {
    auto sock = std::make_shared<local::socket>(io);
    acceptor.async_accept(*sock, [this, sock](const boost::system::error_code& ec) {
      if (ec) return;  // closed
      read(sock);
      accept();
    });
  }

  void read(const std::shared_ptr<local::socket>& sock) {
    auto buf = std::make_shared<asio::streambuf>(kMaxMessage);
    asio::async_read_until(*sock, *buf, '\n', [this, sock, buf](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + static_cast<long>(n));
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
      if (j.is_object() && on_message) on_message(std::move(msg));
    });
  }
};

InstanceListener::InstanceListener(std::filesystem::path socket_path, std::function<void(SecondInstance)> on_message)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->on_message = std::move(on_message);
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);  // a socket left by an instance that did not end cleanly
  local::endpoint ep(impl_->path.string());
  impl_->acceptor.open(ep.protocol());
#ifndef _WIN32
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
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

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

bool send_to_running_instance(const std::filesystem::path& socket_path, const SecondInstance& msg) {
  try {
    asio::io_context io;
    local::socket sock(io);
    sock.connect(local::endpoint(socket_path.string()));
    std::string line = nlohmann::json{{"args", msg.args}, {"cwd", msg.cwd}}.dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n";
    asio::write(sock, asio::buffer(line));
    asio::streambuf buf(16);
    asio::read_until(sock, buf, '\n');
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zrv

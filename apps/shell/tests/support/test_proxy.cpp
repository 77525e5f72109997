/*
 * Runs a small CONNECT proxy on one background thread, with Boost.Asio handlers chained one after
 * another. Each accepted connection is read up to the blank line that ends its header, recorded,
 * and then refused, left waiting or joined to the address it asked for, as the mode says. The
 * test's thread and the proxy's thread share the two lists of recorded requests, which a mutex
 * guards. The list of sockets has no lock: it is used by the constructor before the thread starts,
 * by handlers on that thread, and by the destructor after the thread has ended.
 */
#include "support/test_proxy.hpp"

#include <array>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>

#include "util/text.hpp"

namespace zrv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

struct TestProxy::Impl {
  ProxyMode mode;
  int refusal;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> connects;
  std::vector<std::string> authorizations;
  std::vector<Socket> sockets;  // every connection, open until the proxy ends

  Impl(ProxyMode m, int r) : mode(m), refusal(r) {}

  Socket new_socket() {
    auto s = std::make_shared<tcp::socket>(io);
    // This reference keeps a silent client's connection open: once its handler has returned, no
    // other owner of the socket is left.
    sockets.push_back(s);
    return s;
  }

  void accept() {
    Socket client = new_socket();
    acceptor.async_accept(*client, [this, client](const boost::system::error_code& ec) {
      if (ec) return;
      read_request(client);
      // The next accept is queued as soon as this client's read has started, so a slow or silent
      // client does not hold up others. It also keeps io.run() supplied with work. An accept error
      // ends the chain.
      accept();
    });
  }

  void read_request(const Socket& client) {
    // The buffer is shared with the handler because the read goes on after this function has
    // returned.
    auto in = std::make_shared<asio::streambuf>();
    asio::async_read_until(*client, *in, "\r\n\r\n",
                           [this, client, in](const boost::system::error_code& ec, std::size_t) {
                             if (ec) return;
                             answer(client, *in);
                           });
  }

  void answer(const Socket& client, asio::streambuf& in) {
    std::istream head(&in);
    std::string line, target, authorization;
    std::getline(head, line);
    if (line.rfind("CONNECT ", 0) == 0) target = line.substr(8, line.find(' ', 8) - 8);
    // getline removes only the "\n", so the blank line that ends the header reads as "\r".
    while (std::getline(head, line) && line != "\r") {
      const auto colon = line.find(':');
      if (colon != std::string::npos && text::ascii_iequals(line.substr(0, colon), "Proxy-Authorization"))
        authorization = std::string(text::trim_chars(line.substr(colon + 1), " \t\r"));
    }
    {
      // Recorded before the answer is sent: a client that has its reply can already find its
      // request in connects(). Both lists grow together, so equal indexes belong to the same
      // request.
      std::lock_guard lk(mu);
      connects.push_back(target);
      authorizations.push_back(authorization);
    }
    switch (mode) {
      case ProxyMode::Silent: break;  // the connection stays open, and nothing comes
      case ProxyMode::Refuses: {
        std::string head = "HTTP/1.1 " + std::to_string(refusal) + " Refused\r\n";
        if (refusal == 407) head += "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n";
        send_then_close(client, std::make_shared<std::string>(head + "Content-Length: 0\r\nConnection: close\r\n\r\n"));
        break;
      }
      case ProxyMode::Tunnel: open_tunnel(client, target); break;
    }
  }

  void send_then_close(const Socket& client, const std::shared_ptr<std::string>& text) {
    // The handler holds the text because async_write reads from it after this function returns.
    // The connection is closed whether or not the write succeeded.
    asio::async_write(*client, asio::buffer(*text), [client, text](const boost::system::error_code&, std::size_t) {
      boost::system::error_code ignored;
      client->shutdown(tcp::socket::shutdown_both, ignored);
      client->close(ignored);
    });
  }

  void open_tunnel(const Socket& client, const std::string& target) {
    const auto colon = target.rfind(':');
    boost::system::error_code ec;
    // Only a numeric address is accepted and no name is looked up: "localhost:443" gets the 400
    // answer.
    const auto address = asio::ip::make_address(target.substr(0, colon), ec);
    if (ec || colon == std::string::npos) {
      send_then_close(client, std::make_shared<std::string>("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
      return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    Socket upstream = new_socket();
    upstream->async_connect(tcp::endpoint(address, port), [this, client, upstream](const boost::system::error_code& e) {
      if (e) {
        send_then_close(client, std::make_shared<std::string>("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
        return;
      }
      auto ok = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
      // The bytes start to flow only once the 200 line is written, so nothing from the target can
      // reach the client ahead of it.
      asio::async_write(*client, asio::buffer(*ok),
                        [client, upstream, ok](const boost::system::error_code& w, std::size_t) {
                          if (w) return;
                          pump(client, upstream);
                          pump(upstream, client);
                        });
    });
  }

  // Copies one direction, one block at a time: the next read waits until the last block is
  // written. A tunnel runs two of these, each with its own buffer.
  static void pump(const Socket& from, const Socket& to) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buf), [from, to, buf](const boost::system::error_code& ec, std::size_t n) {
      boost::system::error_code ignored;
      if (ec) {
        // The end of one direction closes only the sending side of the other socket, so an answer
        // still on its way back can arrive.
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(buf->data(), n),
                        [from, to, buf](const boost::system::error_code& w, std::size_t) {
                          if (w) {
                            boost::system::error_code ignored2;
                            from->close(ignored2);
                            return;
                          }
                          pump(from, to);
                        });
    });
  }
};

TestProxy::TestProxy(ProxyMode mode, int refusal) : impl_(std::make_shared<Impl>(mode, refusal)) {
  Impl& p = *impl_;
  p.acceptor.open(tcp::v4());
  // Port 0 lets the system choose a free one, which port() then reads from the acceptor.
  p.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  p.acceptor.listen();
  p.accept();
  p.thread = std::thread([&p] { p.io.run(); });
}

TestProxy::~TestProxy() {
  // stop() makes run() return although an accept is still pending; without it the join would wait
  // for ever. The sockets are closed only after the join, when no handler can be using them.
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ignored;
  for (const auto& s : impl_->sockets) s->close(ignored);
  impl_->acceptor.close(ignored);
}

std::uint16_t TestProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestProxy::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string TestProxy::url(const std::string& encoded_credentials) const {
  return "http://" + (encoded_credentials.empty() ? "" : encoded_credentials + "@") + address();
}

std::vector<std::string> TestProxy::connects() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connects;
}

std::vector<std::string> TestProxy::authorizations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->authorizations;
}

}  // namespace zrv::test

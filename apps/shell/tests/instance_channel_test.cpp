// The hand-over between two starts of the program: which start runs, and the exchange on the instance
// channel (the running instance names its process id before it takes the hand-over).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/data_root.hpp"
#include "lib/instance_channel.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

std::uint32_t this_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::_getpid());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// Only the first instance runs; a guard that could not be made means another instance may run, so that
// start hands over like a second one and never runs beside it, whether or not anyone answered.
TEST(InstanceStart, OnlyTheFirstRunsAndEveryOtherStartHandsOver) {
  struct Case {
    InstanceGuard guard;
    bool answered;
    StartRole role;
    int hand_overs;
  };
  const Case cases[] = {
      {InstanceGuard::First, true, StartRole::RunFirst, 0},
      {InstanceGuard::AnotherRunning, true, StartRole::HandedOver, 1},
      {InstanceGuard::AnotherRunning, false, StartRole::NotAnswered, 1},
      {InstanceGuard::Unavailable, true, StartRole::HandedOver, 1},
      {InstanceGuard::Unavailable, false, StartRole::NotAnswered, 1},
  };
  for (const auto& c : cases) {
    int hand_overs = 0;
    const StartRole role = decide_start(c.guard, [&] {
      ++hand_overs;
      return c.answered;
    });
    EXPECT_EQ(role, c.role) << static_cast<int>(c.guard) << " " << c.answered;
    EXPECT_EQ(hand_overs, c.hand_overs) << static_cast<int>(c.guard);
  }
}

// A missing or broken TEMP stopped the program before anything showed: the channel goes to the data
// folder instead.
TEST(InstanceChannel, AMissingTemporaryFolderGivesWayToTheDataFolder) {
  test::TempDir tmp;
  const auto missing = text::path_text(tmp.path() / "no such folder");
  test::ScopedEnv env;
  env.set("TMP", missing);
  env.set("TEMP", missing);
  env.set("TMPDIR", missing);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("LOCALAPPDATA", text::path_text(tmp.path() / "local"));
  const auto path = instance_socket_path("com.example.app");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), data_root_dir());
  EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
}

// The channel is a local (AF_UNIX) socket, which Windows has since 10 (1803) and Wine 8 does not.
bool local_sockets_work(const std::filesystem::path& dir) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::local::stream_protocol(), ec);
  if (ec) return false;
  probe.bind(boost::asio::local::stream_protocol::endpoint((dir / "probe.sock").string()), ec);
  return !ec;
}

#define SKIP_WITHOUT_LOCAL_SOCKETS(dir) \
  if (!local_sockets_work(dir)) GTEST_SKIP() << "this system has no local (AF_UNIX) sockets (Wine 8)"

TEST(InstanceChannel, RunningInstanceNamesItsProcessBeforeTheHandOver) {
  test::TempDir dir;
  SKIP_WITHOUT_LOCAL_SOCKETS(dir.path());
  const auto socket = dir / "i.sock";
  std::promise<SecondInstance> received;
  InstanceListener listener(socket, [&](SecondInstance msg) { received.set_value(std::move(msg)); });

  std::vector<std::uint32_t> allowed;
  SecondInstance msg{{"zarvio_shell.exe", "--from-link", "\xE6\x8C\x87"}, "C:\\Users\\u"};
  EXPECT_TRUE(send_to_running_instance(socket, msg, [&](std::uint32_t pid) { allowed.push_back(pid); }));
  EXPECT_EQ(allowed, std::vector<std::uint32_t>{this_pid()});
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const SecondInstance delivered = got.get();
  EXPECT_EQ(delivered.args, msg.args);
  EXPECT_EQ(delivered.cwd, msg.cwd);
}

// Nobody listening: no answer, and nothing allowed. Someone that accepts and never answers cannot hold
// the start: it gives up.
TEST(InstanceChannel, NoAnswerEndsTheHandOver) {
  test::TempDir dir;
  bool called = false;
  EXPECT_FALSE(send_to_running_instance(dir / "none.sock", {}, [&](std::uint32_t) { called = true; }));
  EXPECT_FALSE(called);

  SKIP_WITHOUT_LOCAL_SOCKETS(dir.path());
  namespace asio = boost::asio;
  using local = asio::local::stream_protocol;
  asio::io_context io;
  const auto path = dir / "silent.sock";
  local::acceptor silent(io, local::endpoint(path.string()));
  local::socket held(io);
  std::thread accept([&] {
    boost::system::error_code ec;
    silent.accept(held, ec);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_to_running_instance(path, {}, [&](std::uint32_t) { called = true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(called);
  accept.join();
}

}  // namespace
}  // namespace zrv

#pragma once
// SHA-256 of a stream computed on a thread of its own, so that a writer that hashes what it writes (a
// download, an unpacking) does not wait for the digest: the bytes are copied into blocks that the
// thread hashes while the writer goes on.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/crypto.hpp"

namespace zrv {

class Sha256Thread {
 public:
  // Goes on from `sha` (bytes already hashed, such as those of a resumed file).
  explicit Sha256Thread(Sha256 sha = Sha256());
  // Stops the thread; a digest not taken is dropped.
  ~Sha256Thread();
  Sha256Thread(const Sha256Thread&) = delete;
  Sha256Thread& operator=(const Sha256Thread&) = delete;

  // Hands the bytes on (copied); waits only when the thread is several blocks behind.
  void update(std::string_view bytes);
  // Waits for every byte handed on; 64 lower-case hex characters. Once only.
  std::string final_hex();

 private:
  static constexpr std::size_t kBlock = 1u << 20;
  static constexpr std::size_t kBlocks = 4;  // at most this many blocks in flight

  void run();
  void hand_on();

  Sha256 sha_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;  // to be hashed, oldest first
  std::deque<std::string> free_;  // hashed, to be filled again
  std::size_t blocks_ = 0;        // blocks made so far
  std::string filling_;
  bool ending_ = false;  // no more bytes: hash what is left and end
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace zrv

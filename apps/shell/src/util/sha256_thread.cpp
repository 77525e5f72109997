/*
 * The writer fills a block and queues it; the worker hashes blocks in queue order and gives their
 * buffers back for refilling. One mutex guards the queues and flags, but the block being filled is
 * the writer's alone, and the hash state is the worker's until it is joined. One condition
 * variable serves both sides, so each wait tests its own predicate.
 */
#include "util/sha256_thread.hpp"

#include <algorithm>

namespace zrv {

Sha256Thread::Sha256Thread(Sha256 sha) : sha_(std::move(sha)), thread_([this] { run(); }) {}

Sha256Thread::~Sha256Thread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Sha256Thread::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || ending_ || !full_.empty(); });
    if (stopping_) return;
    // Ending takes effect only once the queue is empty, so blocks queued before it are still
    // hashed.
    if (full_.empty()) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    std::string block = std::move(full_.front());
    full_.pop_front();
    lk.unlock();
    sha_.update(block);
    block.clear();
    lk.lock();
    free_.push_back(std::move(block));
    cv_.notify_all();
  }
}

void Sha256Thread::hand_on() {
  {
    std::lock_guard lk(mu_);
    full_.push_back(std::move(filling_));
  }
  cv_.notify_all();
  // A fresh string has less than kBlock capacity, which is how update knows to fetch another
  // buffer.
  filling_ = std::string();
}

void Sha256Thread::update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (filling_.capacity() < kBlock) {
      std::unique_lock lk(mu_);
      if (free_.empty() && blocks_ >= kBlocks) cv_.wait(lk, [&] { return !free_.empty(); });
      if (!free_.empty()) {
        filling_ = std::move(free_.front());
        free_.pop_front();
      } else {
        ++blocks_;
        lk.unlock();
        filling_.reserve(kBlock);
      }
    }
    const std::size_t n = std::min(bytes.size(), kBlock - filling_.size());
    filling_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (filling_.size() == kBlock) hand_on();
  }
}

std::string Sha256Thread::final_hex() {
  if (!filling_.empty()) hand_on();
  {
    std::unique_lock lk(mu_);
    ending_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return ended_; });
  }
  thread_.join();
  return sha_.final_hex();
}

}  // namespace zrv

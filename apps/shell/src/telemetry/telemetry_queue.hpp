#pragma once
// Pending telemetry events, shared by the event recorder, the install pipeline and the upload loop.
// Held in memory only: what has not been sent when the process ends is lost.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zrv {

struct TelemetryEvent {
  std::string ts;    // when it was queued (RFC 3339, UTC)
  std::string kind;  // the event's name
  std::string data;  // the data's JSON text, sent as it stands
};

// The queue's lock is held only for the short steps below, never across a wait or an upload.
class TelemetryQueue {
 public:
  static constexpr std::size_t kCapacity = 500;

  TelemetryQueue();
  TelemetryQueue(const TelemetryQueue&) = delete;
  TelemetryQueue& operator=(const TelemetryQueue&) = delete;

  // Appends at the back; when 500 events are queued already the oldest one is discarded first.
  void push(TelemetryEvent event);

  // What one upload takes: a copy of every queued event, oldest first, and the mark that tells
  // remove_sent() which events those were. Nothing when the queue is empty.
  struct Batch {
    std::vector<TelemetryEvent> events;
    std::uint64_t last_sequence = 0;
  };
  std::optional<Batch> take_batch() const;
  // Removes the events of a batch that are still queued (those pushed out meanwhile are gone already);
  // events queued after the batch was taken stay.
  void remove_sent(const Batch& batch);
  // Discards every queued event.
  void clear();

  // Uploads that failed in a row: grows by one per failure (saturating), back to 0 after a success or
  // an empty cycle.
  std::uint32_t failures() const;
  void note_failure();
  void reset_failures();

  std::size_t size() const;
  std::vector<TelemetryEvent> events() const;

 private:
  struct Entry {
    std::uint64_t sequence;
    TelemetryEvent event;
  };
  mutable std::mutex mu_;
  std::deque<Entry> events_;
  std::uint64_t next_sequence_ = 1;
  std::uint32_t failures_ = 0;
};

}  // namespace zrv

#pragma once
// NonBlockingWriter: the log file's only writer, on a thread of its own,
// behind a bounded lossy queue of finished entries. Callers never wait: a full
// queue drops the new entry and counts it. The queue is a ring of slots
// claimed without a lock; the writer naps while it is idle for a short while
// and only then sleeps until a caller wakes it, so a steady stream of entries
// costs its callers no system call.
//
// Ownership: the writer owns its LineOutput and the thread; the thread shares
// the queue state, so a thread let go by stop() stays safe. stop() (also run
// by the destructor) queues a stop marker, waiting at most 100 ms for room,
// then waits at most 1 s for the thread to write out and flush what came
// before the marker, and lets the thread go without joining it. Entries
// pushed after stop() are dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace duskline::logging {

// Where the entries go. Used by the writer thread only.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // A failed write loses that entry; the writer goes on.
  virtual void write(std::string_view entry) = 0;
  virtual void flush() = 0;
};

struct WriterTimeouts {
  std::chrono::milliseconds marker_room{100};
  std::chrono::milliseconds rendezvous{1000};
};

class NonBlockingWriter {
 public:
  static constexpr std::size_t kQueueCapacity = 128000;

  // Starts the writer thread at once (std::system_error when the OS refuses).
  explicit NonBlockingWriter(std::unique_ptr<LineOutput> output, std::size_t capacity = kQueueCapacity,
                             WriterTimeouts timeouts = {});
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Never waits nor takes a lock; false when the entry was dropped (queue
  // full or stopped). The entry is copied into a slot that keeps its storage.
  bool try_push(std::string_view entry);
  std::uint64_t dropped() const;
  // The stop protocol above; returns true when the thread confirmed it had
  // written everything before the marker. Later calls do nothing.
  bool stop();

  struct State;  // shared with the writer thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  WriterTimeouts timeouts_;
  bool stopped_ = false;
};

}  // namespace duskline::logging

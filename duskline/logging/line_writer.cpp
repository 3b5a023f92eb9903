#include "duskline/logging/line_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/log_thread.hpp"

namespace duskline::logging {

struct NonBlockingWriter::State {
  explicit State(std::unique_ptr<LineOutput> out, std::size_t cap) : output(std::move(out)), capacity(cap) {}

  std::unique_ptr<LineOutput> output;  // used by the writer thread only
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable room;       // the writer took entries out
  std::condition_variable finished;   // the writer ended
  std::deque<std::string> queue;
  bool closed = false;  // stop marker queued or release given up: no new entries
  bool done = false;
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

void writer_loop(const std::shared_ptr<NonBlockingWriter::State>& s) {
  runtime::log::set_thread_name("log-writer");
  std::deque<std::string> batch;
  while (true) {
    {
      std::unique_lock lock(s->mutex);
      s->wake_writer.wait(lock, [&] { return !s->queue.empty() || s->closed; });
      if (s->queue.empty()) break;  // closed and everything written
      batch.swap(s->queue);
    }
    s->room.notify_all();
    for (const auto& entry : batch) s->output->write(entry);
    batch.clear();
    bool empty_now;
    {
      std::lock_guard lock(s->mutex);
      empty_now = s->queue.empty();
    }
    if (empty_now) s->output->flush();
  }
  s->output->flush();
  {
    std::lock_guard lock(s->mutex);
    s->done = true;
  }
  s->finished.notify_all();
}

}  // namespace

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineOutput> output, std::size_t capacity, WriterTimeouts timeouts)
    : state_(std::make_shared<State>(std::move(output), capacity)),
      thread_([s = state_] { writer_loop(s); }),
      timeouts_(timeouts) {}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::try_push(std::string entry) {
  bool was_empty;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->capacity) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(entry));
  }
  // The writer only sleeps on an empty queue, so only the first entry wakes it.
  if (was_empty) state_->wake_writer.notify_one();
  return true;
}

std::uint64_t NonBlockingWriter::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

bool NonBlockingWriter::stop() {
  if (stopped_) return false;
  stopped_ = true;
  bool confirmed = false;
  {
    std::unique_lock lock(state_->mutex);
    const bool marker_queued = state_->room.wait_for(lock, timeouts_.marker_room,
                                                     [&] { return state_->queue.size() < state_->capacity; });
    // Either way nothing is accepted any more; the thread ends once it has
    // written what it holds.
    state_->closed = true;
    state_->wake_writer.notify_one();
    if (marker_queued) {
      confirmed = state_->finished.wait_for(lock, timeouts_.rendezvous, [&] { return state_->done; });
    }
  }
  thread_.detach();
  return confirmed;
}

}  // namespace duskline::logging

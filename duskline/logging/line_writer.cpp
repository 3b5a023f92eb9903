#include "duskline/logging/line_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/log_thread.hpp"

namespace duskline::logging {
namespace {

// While idle the writer naps this long between looks at the ring, this many
// times, before it sleeps until woken.
constexpr auto kNap = std::chrono::milliseconds(1);
constexpr int kNapsBeforeSleep = 50;
// Slots holding more than this give their storage back once written.
constexpr std::size_t kKeptSlotStorage = 4096;

}  // namespace

// A bounded multi-producer ring (one consumer, the writer thread). Each slot
// carries a sequence number: `pos` when free for the producer claiming
// position `pos`, `pos + 1` once filled, `pos + capacity` once written out.
struct NonBlockingWriter::State {
  // A line of its own per slot, so callers filling neighbouring slots do not
  // contend for one cache line.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::string entry;
  };

  State(std::unique_ptr<LineOutput> out, std::size_t cap)
      : output(std::move(out)), capacity(cap == 0 ? 1 : cap), slots(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(std::string_view entry) {
    std::uint64_t pos = tail.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    while (true) {
      slot = &slots[pos % capacity];
      const auto seq = slot->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
    slot->entry.assign(entry);
    slot->sequence.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Writer thread only: the next filled slot, or null.
  Slot* front() {
    Slot* slot = &slots[head % capacity];
    return slot->sequence.load(std::memory_order_acquire) == head + 1 ? slot : nullptr;
  }
  void pop(Slot* slot) {
    if (slot->entry.capacity() > kKeptSlotStorage) {
      std::string().swap(slot->entry);
    }
    slot->sequence.store(head + capacity, std::memory_order_release);
    ++head;
  }
  bool has_room() const {
    const auto pos = tail.load(std::memory_order_acquire);
    return slots[pos % capacity].sequence.load(std::memory_order_acquire) == pos;
  }

  std::unique_ptr<LineOutput> output;  // used by the writer thread only
  const std::size_t capacity;
  std::vector<Slot> slots;
  alignas(64) std::atomic<std::uint64_t> tail{0};  // next position to claim
  alignas(64) std::uint64_t head = 0;              // writer thread only
  alignas(64) std::atomic<bool> sleeping{false};   // the writer waits for a wake-up
  std::atomic<bool> closed{false};                 // no new entries; the writer ends once drained
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;  // for sleeping, waking and the end rendezvous only
  std::condition_variable wake_writer;
  std::condition_variable finished;
  bool done = false;

  void wake() {
    { std::lock_guard lock(mutex); }
    wake_writer.notify_one();
  }
};

namespace {

void writer_loop(const std::shared_ptr<NonBlockingWriter::State>& s) {
  runtime::log::set_thread_name("log-writer");
  bool unflushed = false;
  int naps = 0;
  while (true) {
    if (auto* slot = s->front()) {
      s->output->write(slot->entry);
      s->pop(slot);
      unflushed = true;
      naps = 0;
      continue;
    }
    if (unflushed) {
      s->output->flush();
      unflushed = false;
    }
    if (s->closed.load(std::memory_order_acquire)) {
      if (s->front() != nullptr) continue;  // filled just before the close
      break;
    }
    if (naps < kNapsBeforeSleep) {
      ++naps;
      std::this_thread::sleep_for(kNap);
      continue;
    }
    std::unique_lock lock(s->mutex);
    s->sleeping.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A producer that filled a slot before seeing `sleeping` is seen here.
    s->wake_writer.wait(lock, [&] { return s->front() != nullptr || s->closed.load(std::memory_order_acquire); });
    s->sleeping.store(false, std::memory_order_relaxed);
    naps = 0;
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

bool NonBlockingWriter::try_push(std::string_view entry) {
  if (state_->closed.load(std::memory_order_acquire) || !state_->push(entry)) {
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Pairs with the writer's store of `sleeping` before its last look at the ring.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (state_->sleeping.load(std::memory_order_relaxed)) state_->wake();
  return true;
}

std::uint64_t NonBlockingWriter::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

bool NonBlockingWriter::stop() {
  if (stopped_) return false;
  stopped_ = true;
  // The stop marker needs room in the ring: wait a little for the writer to make some.
  const auto room_deadline = std::chrono::steady_clock::now() + timeouts_.marker_room;
  bool marker_queued = state_->has_room();
  while (!marker_queued && std::chrono::steady_clock::now() < room_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    marker_queued = state_->has_room();
  }
  // Either way nothing is accepted any more; the thread ends once it has
  // written what it holds.
  state_->closed.store(true, std::memory_order_seq_cst);
  state_->wake();
  bool confirmed = false;
  if (marker_queued) {
    std::unique_lock lock(state_->mutex);
    confirmed = state_->finished.wait_for(lock, timeouts_.rendezvous, [&] { return state_->done; });
  }
  thread_.detach();
  return confirmed;
}

}  // namespace duskline::logging

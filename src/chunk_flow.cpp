#include "chunk_flow.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelvo {

ChunkFlow::ChunkFlow(const index_t n_rows, const index_t chunk, const std::size_t n_parts, const int ring,
                     const int threads, const int spreaders, const bool chained)
    : n_rows_(n_rows),
      chunk_(chunk),
      n_chunks_((n_rows + chunk - 1) / chunk),
      ring_(std::max<index_t>(1, std::min<index_t>(ring, n_chunks_))),
      spreaders_(spreaders),
      chained_(chained || spreaders <= 0),
      wake_all_(spreaders > 0 && spreaders < threads),
      slots_(static_cast<std::size_t>(ring_ * chunk_)),
      holds_(static_cast<std::size_t>(ring_), never_used),
      pending_(static_cast<std::size_t>(ring_), 0),
      next_chunk_(n_parts, 0),
      waiting_(n_parts, 1),
      spreads_left_(spreaders > 0 ? n_parts * static_cast<std::size_t>(n_chunks_) : 0) {
  // A part waits at most once to be added, and has at most a ring's length
  // of chunks to spread: the queues never grow on a thread.
  ready_.tasks.resize(n_parts);
  to_spread_.tasks.resize(spreaders > 0 ? n_parts * static_cast<std::size_t>(ring_) : 1);
  // Without chains, no part has additions of its own to finish.
  if (!chained_) parts_done_ = n_parts;
}

index_t ChunkFlow::rows_in(const index_t k) const { return std::min(chunk_, n_rows_ - k * chunk_); }

// Finding slots comes first when a buffer is free: the adders then always
// have chunks ahead of them; the parts' chains of additions come before
// the spread tasks, which they make.
bool ChunkFlow::pick(ChunkTask& task, const int t) {
  if (over()) {
    task = ChunkTask{ChunkTask::finished, 0, 0};
    return true;
  }
  if (next_locate_ < n_chunks_) {
    const auto b = static_cast<std::size_t>(next_locate_ % ring_);
    if (pending_[b] == 0 && holds_[b] != not_found) {
      holds_[b] = not_found;
      pending_[b] = next_chunk_.size();
      task = ChunkTask{ChunkTask::locate, next_locate_++, 0};
      return true;
    }
  }
  if (take_first(ready_, task)) return true;
  return t < spreaders_ && take_first(to_spread_, task);
}

bool ChunkFlow::take_first(TaskQueue& queue, ChunkTask& task) {
  if (queue.count == 0) return false;
  task = queue.tasks[queue.head];
  queue.head = (queue.head + 1) % queue.tasks.size();
  --queue.count;
  return true;
}

void ChunkFlow::put_last(TaskQueue& queue, const ChunkTask& task) {
  queue.tasks[(queue.head + queue.count) % queue.tasks.size()] = task;
  ++queue.count;
}

// Each of these returns the number of tasks it may have made available
// (a buffer set free makes one, the finding of its next chunk).
std::size_t ChunkFlow::located(const index_t k) {
  holds_[static_cast<std::size_t>(k % ring_)] = k;
  std::size_t made = 0;
  if (!chained_) {
    for (std::size_t q = 0; q < next_chunk_.size(); ++q) put_last(to_spread_, ChunkTask{ChunkTask::spread, k, q});
    return next_chunk_.size();
  }
  for (std::size_t q = 0; q < next_chunk_.size(); ++q) {
    if (waiting_[q] != 0 && next_chunk_[q] == k) {
      waiting_[q] = 0;
      put_last(ready_, ChunkTask{ChunkTask::add, k, q});
      ++made;
    }
  }
  return made;
}

std::size_t ChunkFlow::added(const std::size_t q, const index_t k) {
  std::size_t made = 0;
  if (spreaders_ > 0) {
    put_last(to_spread_, ChunkTask{ChunkTask::spread, k, q});
    ++made;
  } else {
    made += release(k);
  }
  next_chunk_[q] = k + 1;
  if (k + 1 == n_chunks_) {
    ++parts_done_;
  } else if (holds_[static_cast<std::size_t>((k + 1) % ring_)] == k + 1) {
    put_last(ready_, ChunkTask{ChunkTask::add, k + 1, q});
    ++made;
  } else {
    waiting_[q] = 1;
  }
  return made;
}

std::size_t ChunkFlow::spread(const index_t k) {
  --spreads_left_;
  return release(k);
}

std::size_t ChunkFlow::release(const index_t k) {
  return --pending_[static_cast<std::size_t>(k % ring_)] == 0 ? 1 : 0;
}

bool ChunkFlow::over() const {
  return stopped_ || (parts_done_ == next_chunk_.size() && spreads_left_ == 0);
}

// Wakes as many waiting threads as there may be new tasks, and all of them
// once the pass is over: waking every thread at every task costs a busy
// machine more than the work of small chunks.
void ChunkFlow::wake(const std::size_t made) {
  if (over() || (wake_all_ && made > 0)) {
    changed_.notify_all();
    return;
  }
  for (std::size_t i = 0; i < made; ++i) changed_.notify_one();
}

ChunkTask ChunkFlow::next(const ChunkTask& done, const int t, const bool may_idle) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t made = 0;
  if (done.kind == ChunkTask::locate) made = located(done.chunk);
  if (done.kind == ChunkTask::add) made = added(done.part, done.chunk);
  if (done.kind == ChunkTask::spread) made = spread(done.chunk);
  if (made > 0 || over()) changes_.fetch_add(1, std::memory_order_relaxed);
  // This thread takes one of them itself.
  if (done.kind != ChunkTask::idle) wake(made > 0 ? made - 1 : 0);
  ChunkTask task;
  bool spun = false;
  while (!pick(task, t)) {
    // A spin first, then a sleep: tasks usually come within microseconds,
    // and waking a sleeping thread takes longer than that, most of all on
    // a virtual machine. The task is picked under the lock after the spin,
    // so a notification missed while spinning loses nothing.
    if (!spun) {
      spun = true;
      spin_for_change(lock);
      continue;
    }
    spun = false;
    if (!may_idle) {
      changed_.wait(lock);
    } else if (!wait_briefly(changed_, lock)) {
      return ChunkTask{};
    }
  }
  return task;
}

void ChunkFlow::spin_for_change(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (changes_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  lock.lock();
}

void ChunkFlow::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changes_.fetch_add(1, std::memory_order_relaxed);
  }
  changed_.notify_all();
}

bool ChunkFlow::stopped() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

}  // namespace kelvo

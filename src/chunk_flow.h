// The tasks of a pass over chunks of rows, as threads share them: find the
// slots of chunk k (into one of a ring of buffers), and add chunk k of a
// group of columns (a "part": a pair of columns, say).
//
// Chunk k of a part is handed out only once the part's chunk k - 1 is done
// and chunk k's slots are found, so each part's additions are made in row
// order, one chunk after the other; two threads that add chunks of the same
// part in turn pass it on through the flow's mutex, which orders their
// writes. Which thread adds which chunk therefore changes no bit. A buffer
// is found anew only once every part is done with the chunk it held.
//
// A part's chunk may also hand a spread task to one of the first `spreaders`
// threads once it is added: work (exact sums) that each of those threads
// does into sums of its own, in any order. The chunk's buffer is kept until
// every such task is done.
//
// Parts move on at their own pace, up to a ring's length of chunks apart:
// a thread never waits at the end of each chunk for the slowest one, and
// the additions of many parts spread evenly over the threads, even when
// there are barely more parts than threads.
//
// Plain C++: no R types here.
#ifndef KELVO_CHUNK_FLOW_H
#define KELVO_CHUNK_FLOW_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sum_shape.h"
#include "thread_split.h"

namespace kelvo {

struct ChunkTask {
  enum Kind { idle, locate, add, spread, finished };
  Kind kind = idle;
  index_t chunk = 0;
  std::size_t part = 0;
};

class ChunkFlow {
 public:
  // `ring` buffers of `chunk` slots each, for n_rows rows and n_parts parts
  // on up to `threads` threads; spread tasks for threads 0 .. spreaders - 1
  // when spreaders > 0.
  ChunkFlow(index_t n_rows, index_t chunk, std::size_t n_parts, int ring, int threads, int spreaders);

  // Takes back the task `done` (idle for none) and hands out the next one:
  // finished once every part has added every chunk or the pass is stopped.
  // Thread t asks; with `may_idle`, it gets idle after a short wait for
  // work, so that it can look after other things.
  ChunkTask next(const ChunkTask& done, int t, bool may_idle);

  // Every thread gets `finished` from its next call on.
  void stop();
  bool stopped();

  int* buffer(index_t k) {
    return slots_.data() + static_cast<std::size_t>(k % ring_) * static_cast<std::size_t>(chunk_);
  }
  index_t first_row(index_t k) const { return k * chunk_; }
  index_t rows_in(index_t k) const;

 private:
  bool pick(ChunkTask& task, int t);
  // A first-in, first-out ring of tasks, as large as it can ever be full.
  struct TaskQueue {
    std::vector<ChunkTask> tasks;
    std::size_t head = 0;
    std::size_t count = 0;
  };
  static bool take_first(TaskQueue& queue, ChunkTask& task);
  static void put_last(TaskQueue& queue, const ChunkTask& task);
  std::size_t located(index_t k);
  std::size_t added(std::size_t part, index_t k);
  std::size_t spread(index_t k);
  std::size_t release(index_t k);
  bool over() const;
  void wake(std::size_t made);

  static constexpr index_t not_found = -1;
  static constexpr index_t never_used = -2;

  const index_t n_rows_;
  const index_t chunk_;
  const index_t n_chunks_;
  const index_t ring_;
  const int spreaders_;
  // Set when some threads may not take spread tasks: a thread woken for
  // one might not take it, so every change wakes every thread.
  const bool wake_all_;
  std::vector<int> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Per buffer: the chunk whose slots it holds (-1 while they are found,
  // -2 before the first), and the parts yet to add that chunk.
  std::vector<index_t> holds_;
  std::vector<std::size_t> pending_;
  // Per part: the next chunk to add, and whether it waits for its slots.
  std::vector<index_t> next_chunk_;
  std::vector<std::uint8_t> waiting_;
  // Idle parts whose next chunk is found, and the spread tasks to do; both
  // are taken first in, first out, from their heads on.
  TaskQueue ready_;
  TaskQueue to_spread_;
  std::size_t spreads_left_;
  index_t next_locate_ = 0;
  std::size_t parts_done_ = 0;
  bool stopped_ = false;
};

// One translation unit (the row kernel) uses the flow: defined here, it
// adds no second copy of the standard library's debugging information to
// the installed library, which R CMD check wants below 5 MB.



inline ChunkFlow::ChunkFlow(const index_t n_rows, const index_t chunk, const std::size_t n_parts, const int ring,
                     const int threads, const int spreaders)
    : n_rows_(n_rows),
      chunk_(chunk),
      n_chunks_((n_rows + chunk - 1) / chunk),
      ring_(std::max<index_t>(1, std::min<index_t>(ring, n_chunks_))),
      spreaders_(spreaders),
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
}

inline index_t ChunkFlow::rows_in(const index_t k) const { return std::min(chunk_, n_rows_ - k * chunk_); }

// Finding slots comes first when a buffer is free: the adders then always
// have chunks ahead of them; the parts' chains of additions come before
// the spread tasks, which they make.
inline bool ChunkFlow::pick(ChunkTask& task, const int t) {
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

inline bool ChunkFlow::take_first(TaskQueue& queue, ChunkTask& task) {
  if (queue.count == 0) return false;
  task = queue.tasks[queue.head];
  queue.head = (queue.head + 1) % queue.tasks.size();
  --queue.count;
  return true;
}

inline void ChunkFlow::put_last(TaskQueue& queue, const ChunkTask& task) {
  queue.tasks[(queue.head + queue.count) % queue.tasks.size()] = task;
  ++queue.count;
}

// Each of these returns the number of tasks it may have made available
// (a buffer set free makes one, the finding of its next chunk).
inline std::size_t ChunkFlow::located(const index_t k) {
  holds_[static_cast<std::size_t>(k % ring_)] = k;
  std::size_t made = 0;
  for (std::size_t q = 0; q < next_chunk_.size(); ++q) {
    if (waiting_[q] != 0 && next_chunk_[q] == k) {
      waiting_[q] = 0;
      put_last(ready_, ChunkTask{ChunkTask::add, k, q});
      ++made;
    }
  }
  return made;
}

inline std::size_t ChunkFlow::added(const std::size_t q, const index_t k) {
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

inline std::size_t ChunkFlow::spread(const index_t k) {
  --spreads_left_;
  return release(k);
}

inline std::size_t ChunkFlow::release(const index_t k) {
  return --pending_[static_cast<std::size_t>(k % ring_)] == 0 ? 1 : 0;
}

inline bool ChunkFlow::over() const {
  return stopped_ || (parts_done_ == next_chunk_.size() && spreads_left_ == 0);
}

// Wakes as many waiting threads as there may be new tasks, and all of them
// once the pass is over: waking every thread at every task costs a busy
// machine more than the work of small chunks.
inline void ChunkFlow::wake(const std::size_t made) {
  if (over() || (wake_all_ && made > 0)) {
    changed_.notify_all();
    return;
  }
  for (std::size_t i = 0; i < made; ++i) changed_.notify_one();
}

inline ChunkTask ChunkFlow::next(const ChunkTask& done, const int t, const bool may_idle) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t made = 0;
  if (done.kind == ChunkTask::locate) made = located(done.chunk);
  if (done.kind == ChunkTask::add) made = added(done.part, done.chunk);
  if (done.kind == ChunkTask::spread) made = spread(done.chunk);
  // This thread takes one of them itself.
  if (done.kind != ChunkTask::idle) wake(made > 0 ? made - 1 : 0);
  ChunkTask task;
  while (!pick(task, t)) {
    if (!may_idle) {
      changed_.wait(lock);
    } else if (!wait_briefly(changed_, lock)) {
      return ChunkTask{};
    }
  }
  return task;
}

inline void ChunkFlow::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

inline bool ChunkFlow::stopped() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

}  // namespace kelvo

#endif  // KELVO_CHUNK_FLOW_H

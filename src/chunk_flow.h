// The tasks of a pass over chunks of rows, as threads share them: find the
// slots of chunk k (into one of a ring of buffers), and add chunk k of a
// set of columns (a "part": a pair of columns, say).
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
// every such task is done. A flow without chains has only spread tasks:
// every part's chunk k is one as soon as chunk k's slots are found, for
// work whose result depends on no order at all.
//
// Parts move on at their own pace, up to a ring's length of chunks apart:
// a thread never waits at the end of each chunk for the slowest one, and
// the additions of many parts spread evenly over the threads, even when
// there are barely more parts than threads.
//
// Plain C++: no R types here.
#ifndef KELVO_CHUNK_FLOW_H
#define KELVO_CHUNK_FLOW_H

#include <atomic>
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
  // when spreaders > 0, and then, with `chained` false, no add tasks.
  ChunkFlow(index_t n_rows, index_t chunk, std::size_t n_parts, int ring, int threads, int spreaders,
            bool chained = true);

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
  // Spins, without the lock, until the tasks change or a few tens of
  // microseconds have passed; returns with the lock held again.
  void spin_for_change(std::unique_lock<std::mutex>& lock);

  static constexpr index_t not_found = -1;
  static constexpr index_t never_used = -2;

  const index_t n_rows_;
  const index_t chunk_;
  const index_t n_chunks_;
  const index_t ring_;
  const int spreaders_;
  const bool chained_;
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
  // Moves on (under the mutex) whenever tasks may have been made: what a
  // spinning thread watches.
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace kelvo

#endif  // KELVO_CHUNK_FLOW_H

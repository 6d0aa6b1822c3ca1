// Running one piece of work on several threads, and stopping it early.
//
// Threads are std::threads started for one call and joined before it
// returns: there is no pool and no state between calls, so nothing is left
// over to break in a process that forks later, and a forked child starts
// its own threads afresh. The calling thread is always thread 0 and takes
// its share of the work; it alone runs the caller's `keep_going` hook, so a
// hook that talks to R never runs on a worker.
//
// Nothing here knows what the work is; the summing kernels (and any other
// kernel that splits its work in independent parts) build on it.
//
// Plain C++: no R types here.
#ifndef KELVO_THREAD_SPLIT_H
#define KELVO_THREAD_SPLIT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelvo {

// How a kernel may run: on how many threads at most, and a hook that the
// calling thread asks now and then whether to go on. A hook that returns
// false makes the kernel stop at its next chunk, join every thread and
// return with `stopped` set in its report; what it wrote is then partial and
// to be thrown away.
struct RunOptions {
  int threads = 1;
  std::function<bool()> keep_going;
};

// Below this many entries (rows x columns) per thread, starting a thread
// costs more than it saves: small calls stay on the calling thread.
constexpr std::ptrdiff_t min_entries_per_thread = std::ptrdiff_t{1} << 17;

// The number of threads worth starting for `entries` entries of work that
// splits into at most `parts` independent parts.
int useful_threads(int wanted, std::ptrdiff_t entries, std::ptrdiff_t parts);

// A stop request shared by the threads of one call.
class StopFlag {
 public:
  void request() { stop_.store(true, std::memory_order_relaxed); }
  bool requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

// All n threads of a team wait here until all have arrived (every caller
// passes the same n, the size of the team that run_on_threads() reports).
// The calling thread's decision whether to stop travels with its arrival:
// the last thread to arrive fixes the answer of that round, and every thread
// leaves the round with it, so all stop after the same phase, even when the
// decision of the next round is made before a slow thread has left this one.
// A waiting thread spins briefly (rounds are short when the work is evenly
// split), then sleeps.
class PhaseBarrier {
 public:
  // Returns true when the team is to stop. The last thread to arrive runs
  // on_last(data) (when given) before it lets the others go: what that
  // writes is seen by every thread after the barrier.
  bool arrive_and_wait(int n, bool stop_request, void (*on_last)(void*) = nullptr,
                       void* data = nullptr);

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int waiting_ = 0;
  bool stop_requested_ = false;
  // Written by a round's last thread before it moves generation_ on; a
  // round's answer is overwritten two rounds later at the earliest, which
  // needs every thread, the readers of this one included, to arrive there.
  bool outcome_[2] = {false, false};
  std::atomic<std::uint64_t> generation_{0};
};

// Waits on `changed`, with `lock` held, for at most a couple of
// milliseconds; false when the time ran out.
bool wait_briefly(std::condition_variable& changed, std::unique_lock<std::mutex>& lock);

// Runs work(t, n) for t = 0 .. n - 1, t = 0 on the calling thread and the
// others on new threads, and joins them all before it returns n. n is at
// most `wanted` and lower when the system refuses to start more threads
// (n = 1 then runs everything on the calling thread); work learns n before
// it starts. Once its own part is done, the calling thread keeps asking
// `keep_going` (when there is one) while it waits for the others and sets
// `stop` when told to stop. `work` must not throw.
int run_on_threads(int wanted, const std::function<void(int, int)>& work, StopFlag& stop,
                   const std::function<bool()>& keep_going);

}  // namespace kelvo

#endif  // KELVO_THREAD_SPLIT_H

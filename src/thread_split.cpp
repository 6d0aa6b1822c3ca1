/*
 * Works out how many threads a call is worth, starts and joins them, and lets them wait for one
 * another. run_on_threads() holds new threads back until the team size is settled, then runs the
 * same function on each of them and on the caller. Threads that meet at a PhaseBarrier tell its
 * rounds apart by a generation number.
 */
#include "thread_split.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvo {

namespace {
// More threads than this never pay on any machine this code is meant for,
// and each costs a stack.
constexpr int max_threads = 1024;
}  // namespace

int useful_threads(const int wanted, const std::ptrdiff_t entries, const std::ptrdiff_t parts) {
  if (wanted <= 1 || entries <= 0 || parts <= 1) return 1;
  // Rounds down: 300000 entries give 300000 / 131072 = 2 threads even if 8 are wanted; under
  // 131072 gives 0, lifted to 1 below.
  const std::ptrdiff_t by_work = entries / min_entries_per_thread;
  const std::ptrdiff_t n = std::min<std::ptrdiff_t>({wanted, max_threads, by_work, parts});
  return static_cast<int>(std::max<std::ptrdiff_t>(n, 1));
}

bool PhaseBarrier::arrive_and_wait(const int n, const bool stop_request, void (*on_last)(void*),
                                   void* data) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Never cleared, so after one request every later round also answers stop.
  if (stop_request) stop_requested_ = true;
  const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
  const std::size_t slot = generation & 1;
  if (++waiting_ == n) {
    waiting_ = 0;
    if (on_last != nullptr) on_last(data);
    outcome_[slot] = stop_requested_;
    // The release store pairs with the acquire load in passed(): a spinning thread that never
    // retakes the lock still sees outcome_ and what on_last wrote. Storing under the lock keeps a
    // thread about to sleep from missing the change.
    generation_.store(generation + 1, std::memory_order_release);
    const bool stop = outcome_[slot];
    lock.unlock();
    all_here_.notify_all();
    return stop;
  }
  lock.unlock();
  const auto passed = [&] { return generation_.load(std::memory_order_acquire) != generation; };
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (!passed()) {
    if (std::chrono::steady_clock::now() > spin_until) {
      lock.lock();
      all_here_.wait(lock, passed);
      lock.unlock();
      break;
    }
    std::this_thread::yield();
  }
  return outcome_[slot];
}

bool wait_briefly(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) {
  // A spurious wake-up also gives true, so callers must recheck their own condition.
  return changed.wait_for(lock, std::chrono::milliseconds(2)) != std::cv_status::timeout;
}

int run_on_threads(const int wanted, const std::function<void(int, int)>& work, StopFlag& stop,
                   const std::function<bool()>& keep_going) {
  if (wanted <= 1) {
    work(0, 1);
    return 1;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int team = 0;  // 0 until the calling thread knows how many threads it got
  std::size_t finished = 0;

  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<std::size_t>(wanted) - 1);
    for (int t = 1; t < wanted; ++t) {
      threads.emplace_back([&, t] {
        int n = 0;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return team != 0; });
          n = team;
        }
        work(t, n);
        {
          const std::lock_guard<std::mutex> lock(mutex);
          ++finished;
        }
        changed.notify_all();
      });
    }
  } catch (...) {
    // No more threads to be had (std::system_error, std::bad_alloc): the
    // ones started share the work.
  }
  // If 8 were wanted but only 3 started, n is 4 and t runs 0 to 3 without gaps.
  const int n = static_cast<int>(threads.size()) + 1;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    team = n;
  }
  changed.notify_all();

  work(0, n);

  // The others may still be busy: keep answering for them.
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (finished < threads.size()) {
      if (keep_going && !stop.requested()) {
        // Unlocked during the hook so that finishing threads can count themselves.
        lock.unlock();
        if (!keep_going()) stop.request();
        lock.lock();
      }
      changed.wait_for(lock, std::chrono::milliseconds(5),
                       [&] { return finished >= threads.size(); });
    }
  }
  for (std::thread& thread : threads) thread.join();
  return n;
}

}  // namespace kelvo

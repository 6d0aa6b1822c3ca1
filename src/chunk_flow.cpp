#include "chunk_flow.h"

#include <algorithm>
#include <chrono>

namespace kelvo {

namespace {
constexpr index_t not_found = -1;
constexpr index_t never_used = -2;
}  // namespace

ChunkFlow::ChunkFlow(const index_t n_rows, const index_t chunk, const std::size_t n_parts, const int ring,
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
      waiting_(n_parts, true),
      spreads_left_(spreaders > 0 ? n_parts * static_cast<std::size_t>(n_chunks_) : 0) {}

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
  if (!ready_.empty()) {
    const std::size_t q = ready_.front();
    ready_.pop_front();
    task = ChunkTask{ChunkTask::add, next_chunk_[q], q};
    return true;
  }
  if (t >= spreaders_ || to_spread_.empty()) return false;
  task = to_spread_.front();
  to_spread_.pop_front();
  return true;
}

// Each of these returns the number of tasks it may have made available
// (a buffer set free makes one, the finding of its next chunk).
std::size_t ChunkFlow::located(const index_t k) {
  holds_[static_cast<std::size_t>(k % ring_)] = k;
  std::size_t made = 0;
  for (std::size_t q = 0; q < next_chunk_.size(); ++q) {
    if (waiting_[q] && next_chunk_[q] == k) {
      waiting_[q] = false;
      ready_.push_back(q);
      ++made;
    }
  }
  return made;
}

std::size_t ChunkFlow::added(const std::size_t q, const index_t k) {
  std::size_t made = 0;
  if (spreaders_ > 0) {
    to_spread_.push_back(ChunkTask{ChunkTask::spread, k, q});
    ++made;
  } else {
    made += release(k);
  }
  next_chunk_[q] = k + 1;
  if (k + 1 == n_chunks_) {
    ++parts_done_;
  } else if (holds_[static_cast<std::size_t>((k + 1) % ring_)] == k + 1) {
    ready_.push_back(q);
    ++made;
  } else {
    waiting_[q] = true;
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
  // This thread takes one of them itself.
  if (done.kind != ChunkTask::idle) wake(made > 0 ? made - 1 : 0);
  ChunkTask task;
  while (!pick(task, t)) {
    if (!may_idle) {
      changed_.wait(lock);
    } else if (changed_.wait_for(lock, std::chrono::milliseconds(2)) == std::cv_status::timeout) {
      return ChunkTask{};
    }
  }
  return task;
}

void ChunkFlow::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ChunkFlow::stopped() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

}  // namespace kelvo

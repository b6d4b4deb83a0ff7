#include "runtime/blocking_lane.hpp"

namespace zentra::runtime {

BlockingLane::BlockingLane() : thread_([this] { serve(); }) {}

BlockingLane::~BlockingLane() {
  stop();
}

std::size_t BlockingLane::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BlockingLane::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job(false);
}

void BlockingLane::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(true);
  }
}

void BlockingLane::stop() {
  std::deque<Job> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned.swap(queue_);
    wake_.notify_one();
  }
  for (Job& job : abandoned)
    job(false);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zentra::runtime

/*
 * Keeps pending timers in a map under one mutex: Start adds an entry and wakes Loop, which sleeps
 * until the earliest due time, and Stop erases an entry before Loop takes it.
 */
#include "httpserver/expiry_timer.h"

#include <vector>

namespace skelmir::httpserver {

ThreadTimerScheduler::~ThreadTimerScheduler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  // Joined after the lock is released, as Loop needs mu_ to see closing_ and return.
  if (thread_.joinable()) thread_.join();
}

uint64_t ThreadTimerScheduler::Start(base::Duration delay, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = ++next_;
  pending_.emplace(id, Pending{Clock::now() + base::ToChrono(delay), std::move(fire)});
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  cv_.notify_all();
  return id;
}

void ThreadTimerScheduler::Stop(uint64_t timer) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(timer);
}

void ThreadTimerScheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    std::vector<std::function<void()>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due <= now) {
        due.push_back(std::move(it->second.fire));
        it = pending_.erase(it);
      } else {
        earliest = std::min(earliest, it->second.due);
        ++it;
      }
    }
    if (!due.empty()) {
      // Callbacks run without the lock so that they can call Start or Stop; the rescan then finds
      // timers added or come due meanwhile.
      lock.unlock();
      for (auto& fire : due) fire();
      lock.lock();
      continue;
    }
    if (earliest == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, earliest);
    }
  }
}

}  // namespace skelmir::httpserver

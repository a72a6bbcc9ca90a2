// Timers for in-memory expiry: run a callback once after a delay unless
// stopped first. The default scheduler runs every callback on one
// background thread of its own; tests substitute a manual one.
//
// Thread-safe. A callback must not call Stop on its own timer.
#ifndef SKELMIR_HTTPSERVER_EXPIRY_TIMER_H_
#define SKELMIR_HTTPSERVER_EXPIRY_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/duration.h"

namespace skelmir::httpserver {

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Schedules `fire` after `delay`; the answer identifies the timer.
  virtual uint64_t Start(base::Duration delay, std::function<void()> fire) = 0;
  // Cancels a timer that has not fired; harmless for any other number.
  virtual void Stop(uint64_t timer) = 0;
};

// One background thread, started lazily and joined by the destructor;
// timers still pending then never fire.
class ThreadTimerScheduler final : public TimerScheduler {
 public:
  ThreadTimerScheduler() = default;
  ~ThreadTimerScheduler() override;
  ThreadTimerScheduler(const ThreadTimerScheduler&) = delete;
  ThreadTimerScheduler& operator=(const ThreadTimerScheduler&) = delete;

  uint64_t Start(base::Duration delay, std::function<void()> fire) override;
  void Stop(uint64_t timer) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    std::function<void()> fire;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, Pending> pending_;
  std::thread thread_;
};

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_EXPIRY_TIMER_H_

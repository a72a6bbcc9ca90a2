/*
 * Keeps a derived context's state in a shared object that Cancel ends once, whether the cancel
 * function, the parent, the timer thread or a caller polling Done gets there first. Cancel records
 * the error, wakes waiters, drops the timer entry, runs the callbacks and unlinks from the parent.
 * Children hang on their parent as ordinary callbacks, so ending one context ends the tree below
 * it. Callbacks run after the state lock is released, and the timer lock may be taken under a
 * state lock, never the reverse.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace skelmir::base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace context_internal {

struct Callback {
  std::mutex mu;  // held while fn runs, so Stop can wait for it
  std::function<void()> fn;
  bool active = true;  // false once run or stopped
  std::atomic<std::thread::id> running_on{};
  std::weak_ptr<State> owner;
  uint64_t id = 0;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;  // set once, before done becomes true
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  uint64_t next_callback_id = 1;
  DoneRegistration parent_link;
  uint64_t timer_id = 0;  // key in the deadline timer, 0 when none
};

}  // namespace context_internal

namespace {

using context_internal::Callback;
using context_internal::State;

void Cancel(const std::shared_ptr<State>& state, const Error& err);

// Runs a callback unless it was stopped; at most once.
void RunCallback(const std::shared_ptr<Callback>& cb) {
  std::lock_guard<std::mutex> lock(cb->mu);
  if (!cb->active) return;
  cb->active = false;
  // Lets Stop recognise a call from within fn, where waiting for mu would block the thread on
  // itself.
  cb->running_on.store(std::this_thread::get_id());
  // This local is declared after the lock, so the captures are destroyed before mu is released and
  // are gone when a waiting Stop returns.
  std::function<void()> fn = std::move(cb->fn);
  cb->fn = nullptr;
  fn();
  cb->running_on.store(std::thread::id());
}

// One background thread ends contexts whose deadline passes, so that OnDone
// callbacks fire on time even when nobody polls Done().
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: the thread may still be waiting at exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<State> state) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(state));
    by_id_.emplace(id, when);
    // A thread asleep until 10 s must wake for an entry at 5 s but can sleep on when one at 20 s
    // arrives.
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    entries_.erase(Key{it->second, id});
    by_id_.erase(it);
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      SteadyTime first = entries_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<State>> due;
      SteadyTime now = std::chrono::steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        by_id_.erase(entries_.begin()->first.second);
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      // Cancel may call Remove, and callbacks may create new deadlines; both lock mu_, so it must
      // be free here.
      lock.unlock();
      for (auto& weak : due) {
        if (auto state = weak.lock()) Cancel(state, ErrDeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  // The ID in the key keeps entries with equal times apart; by_id_ supplies the time that Remove
  // needs to rebuild the key.
  std::map<Key, std::weak_ptr<State>> entries_;
  std::map<uint64_t, SteadyTime> by_id_;
};

void Cancel(const std::shared_ptr<State>& state, const Error& err) {
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  DoneRegistration parent_link;
  uint64_t timer_id;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->done.load()) return;
    state->err = err;
    // Set under mu so a waiter in WaitFor cannot test done, miss the notification and then sleep.
    state->done.store(true);
    // Callbacks and the link are taken out here and used after unlocking, because they lock state
    // mutexes themselves, for instance to read the error.
    callbacks.swap(state->callbacks);
    parent_link = std::move(state->parent_link);
    timer_id = state->timer_id;
    state->timer_id = 0;
  }
  state->cv.notify_all();
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
  for (auto& [id, cb] : callbacks) RunCallback(cb);
  // When the parent is ending this child, this runs inside the link's own callback, and Stop
  // returns without waiting.
  parent_link.Stop();
}

// now + d without overflow.
SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sum;
  // Overflow needs two operands of the same sign, so the sign of d tells which end to clamp to: a
  // timeout of INT64_MAX on a positive clock reading gives INT64_MAX.
  if (__builtin_add_overflow(ticks, d, &sum)) sum = d > 0 ? INT64_MAX : INT64_MIN;
  return SteadyTime(
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(sum)));
}

}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    cb_ = std::move(other.cb_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

bool DoneRegistration::Stop() {
  if (!cb_) return false;
  std::shared_ptr<Callback> cb = std::move(cb_);
  cb_.reset();
  if (auto owner = cb->owner.lock()) {
    std::lock_guard<std::mutex> lock(owner->mu);
    // Finds nothing if Cancel has already taken the map; clearing active below still keeps a
    // callback that has not started from running.
    owner->callbacks.erase(cb->id);
  }
  // Called from inside the callback (e.g. a child cancelled by its parent
  // dropping its link): it has already been taken; waiting would deadlock.
  if (cb->running_on.load() == std::this_thread::get_id()) return false;
  std::lock_guard<std::mutex> lock(cb->mu);
  bool was_pending = cb->active;
  cb->active = false;
  cb->fn = nullptr;
  return was_pending;
}

Context::Context() = default;

Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!state_) return false;
  if (state_->done.load()) return true;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    Cancel(state_, ErrDeadlineExceeded);
    return true;
  }
  return false;
}

Status Context::Err() const {
  if (!Done()) return Ok();
  std::lock_guard<std::mutex> lock(state_->mu);
  return Fail(*state_->err);
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never done: block for good, like waiting on a channel nobody closes.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(kHour)) {
  }
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_) {
    if (timeout > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(timeout));
    return false;
  }
  SteadyTime end = SaturatingAdd(std::chrono::steady_clock::now(), timeout);
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    while (!state_->done.load()) {
      SteadyTime until = end;
      // The waiter wakes at the deadline itself and lets Done end the context, without depending
      // on the timer thread.
      if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
      if (std::chrono::steady_clock::now() >= until) break;
      state_->cv.wait_until(lock, until);
    }
  }
  return Done();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneRegistration();
  auto cb = std::make_shared<Callback>();
  cb->fn = std::move(fn);
  cb->owner = state_;
  // Done may call Cancel, which locks mu, so it has to run before the lock is taken.
  if (!Done()) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The second test under mu closes the gap: Cancel either finds the callback in the map or has
    // already set done, and then it runs below.
    if (!state_->done.load()) {
      cb->id = state_->next_callback_id++;
      state_->callbacks.emplace(cb->id, cb);
      return DoneRegistration(std::move(cb));
    }
  }
  RunCallback(cb);
  return DoneRegistration();
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<State>();
  std::optional<SteadyTime> parent_deadline = parent.Deadline();
  if (deadline != SteadyTime::max()) state->deadline = deadline;
  // A parent ending in 5 s caps a child asking for 8 s at 5 s, while a child asking for 3 s keeps
  // it. The deadline is fixed before the state is shared, as Done reads it without a lock.
  if (parent_deadline && (!state->deadline || *parent_deadline < *state->deadline)) {
    state->deadline = parent_deadline;
  }

  if (parent.state_) {
    // Weak pointers avoid a cycle: the child owns parent_link, which owns this callback.
    std::weak_ptr<State> weak_child = state;
    std::weak_ptr<State> weak_parent = parent.state_;
    DoneRegistration link = parent.OnDone([weak_child, weak_parent] {
      auto child = weak_child.lock();
      auto parent_state = weak_parent.lock();
      if (!child || !parent_state) return;
      Error err = ErrCanceled;
      {
        std::lock_guard<std::mutex> lock(parent_state->mu);
        if (parent_state->err) err = *parent_state->err;
      }
      Cancel(child, err);
    });
    std::lock_guard<std::mutex> lock(state->mu);
    // If the parent ended meanwhile, the child is done and link is simply dropped, after the lock
    // is released because link was declared first.
    if (!state->done.load()) state->parent_link = std::move(link);
  }

  if (state->deadline && !state->done.load()) {
    if (std::chrono::steady_clock::now() >= *state->deadline) {
      Cancel(state, ErrDeadlineExceeded);
    } else {
      uint64_t id = DeadlineTimer::Get().Add(*state->deadline, state);
      std::lock_guard<std::mutex> lock(state->mu);
      // Cancel may have run before timer_id was set and so removed nothing; the entry is then
      // taken back here.
      if (state->done.load()) {
        DeadlineTimer::Get().Remove(id);
      } else {
        state->timer_id = id;
      }
    }
  }

  CancelFunc cancel = [state] { Cancel(state, ErrCanceled); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The maximum time stands for no deadline of its own, so just the parent's applies.
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SaturatingAdd(std::chrono::steady_clock::now(), timeout));
}

Status SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace skelmir::base

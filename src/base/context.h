// Context: cancellation and deadlines that flow down a call tree.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5 * kSecond);
//   ...  // pass ctx to every blocking call
//   cancel();  // always call it once the work is over: it releases the timer
//              // and the link to the parent
//
// A Context is a cheap, copyable handle to shared state. A context becomes
// done when its cancel function is called, when its deadline passes, or when
// its parent becomes done; it never becomes "undone". Err() then reports why:
// ErrCanceled or ErrDeadlineExceeded (the parent's reason when the parent
// ended it).
//
// Deadlines are measured on the monotonic clock (std::chrono::steady_clock),
// so a change of the wall clock never ends or extends one.
//
// Thread-safety: every method may be called from any thread at any time.
#ifndef SKELMIR_BASE_CONTEXT_H_
#define SKELMIR_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace skelmir::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace context_internal {
struct State;
struct Callback;
}  // namespace context_internal

// Keeps a callback registered with Context::OnDone. Destroying it (or calling
// Stop) unregisters the callback; if the callback is running on another
// thread at that moment, Stop waits for it to return, so whatever the
// callback touches may be freed right after. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters. Returns true when the callback had not run and now never
  // will. Must not be called from inside the callback itself.
  bool Stop();

 private:
  friend class Context;
  explicit DoneRegistration(std::shared_ptr<context_internal::Callback> cb) : cb_(std::move(cb)) {}
  std::shared_ptr<context_internal::Callback> cb_;
};

class Context {
 public:
  // The root context: never done, no deadline. Same as Background().
  Context();
  static Context Background();

  // True once the context is canceled or past its deadline.
  bool Done() const;

  // Ok() while not done; afterwards an error that Is ErrCanceled or
  // ErrDeadlineExceeded (the error itself is one of those two sentinels).
  Status Err() const;

  // The deadline, if this context or an ancestor has one.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;

  // Blocks until the context is done or `timeout` has elapsed, whichever
  // comes first. Returns true when the context is done. A timeout <= 0 only
  // polls. This is the way for loops to sleep cancellably.
  bool WaitFor(Duration timeout) const;

  // Runs `fn` once when the context becomes done, on the thread that ends it
  // (the canceller, or the internal timer thread for deadlines). If the
  // context is already done, `fn` runs now, on this thread, before OnDone
  // returns. Callbacks must be quick and must not block on the context's own
  // cancel function; a typical use is interrupting a blocking operation
  // (sqlite3_interrupt, closing a socket).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, std::chrono::steady_clock::time_point deadline);
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}

  // Null for the background context.
  std::shared_ptr<context_internal::State> state_;
};

// Cancels a derived context with ErrCanceled. Idempotent, thread-safe,
// cheap to copy.
using CancelFunc = std::function<void()>;

// A child of `parent` that is done when `cancel` is called or the parent is
// done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that is also done (ErrDeadlineExceeded) at `deadline`. A parent's
// earlier deadline still applies. A deadline already past gives a context
// that is done at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);

// WithDeadline(parent, now + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` unless the context ends first: Ok() after a full sleep,
// otherwise the context's error.
Status SleepFor(const Context& ctx, Duration d);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_CONTEXT_H_

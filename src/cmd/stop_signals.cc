/*
 * Turns SIGINT and SIGTERM into a readable pipe that a thread can block on. The handler writes a
 * byte to the descriptor published in signal_pipe, and Wait polls the other end without draining
 * it, so a signal that arrives before Wait still makes it return at once. Install must succeed
 * first; without it Wait returns immediately.
 */
#include "cmd/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace skelmir::cmd {
namespace {

// The write end of the installed instance's pipe; the handler only writes a
// byte to it, which is async-signal-safe.
std::atomic<int> signal_pipe{-1};

void OnStopSignal(int) {
  // The handler can interrupt code that is about to read errno, so write must not change it.
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing else can be done here.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

base::Error SystemError(const char* what) {
  return base::Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

base::Status StopSignals::Install() {
  if (installed_ || signal_pipe.load() >= 0) {
    return base::Fail("stop signals are already being caught");
  }
  int fds[2];
  // Non-blocking, so that the handler cannot hang on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(SystemError("signal pipe"));
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  // Published before the handlers go in, so the first signal already finds the pipe.
  signal_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &previous_int_) != 0) {
    signal_pipe.store(-1);
    return base::Fail(SystemError("catch SIGINT"));
  }
  if (::sigaction(SIGTERM, &action, &previous_term_) != 0) {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    signal_pipe.store(-1);
    return base::Fail(SystemError("catch SIGTERM"));
  }
  installed_ = true;
  return base::Ok();
}

void StopSignals::Wait() {
  if (!installed_) return;
  pollfd p{.fd = read_end_.get(), .events = POLLIN, .revents = 0};
  while (true) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return;
    // The handler interrupts poll with EINTR; the next round then sees its byte.
    if (n < 0 && errno != EINTR) return;
  }
}

void StopSignals::Restore() {
  if (!installed_) return;
  installed_ = false;
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  signal_pipe.store(-1);
}

}  // namespace skelmir::cmd

// The standard logger: one line per message on standard error, prefixed with
// the local date and time, "2006/01/02 15:04:05 message".
//
//   base::Logf("skelmir retention unavailable: %s", err.message().c_str());
//
// A Logger is thread-safe: each call writes its whole line at once, and lines
// from concurrent calls never interleave. Tests redirect the output with
// SetSink (and may fix the clock with SetTimeSource).
#ifndef SKELMIR_BASE_LOG_H_
#define SKELMIR_BASE_LOG_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace skelmir::base {

class Logger {
 public:
  // Receives one complete line, ending in "\n".
  using Sink = std::function<void(std::string_view line)>;
  // Seconds since the Unix epoch; the prefix shows it in local time.
  using TimeSource = std::function<int64_t()>;

  // Writes to standard error with the system clock.
  Logger();
  explicit Logger(Sink sink);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs `message` with the time prefix; a "\n" is appended unless the
  // message already ends with one.
  void Print(std::string_view message);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the output; an empty sink restores standard error. The sink is
  // called under the logger's lock, so it must not log itself.
  void SetSink(Sink sink);
  // Replaces the clock; an empty function restores the system clock.
  void SetTimeSource(TimeSource now);

 private:
  std::mutex mu_;
  Sink sink_;
  TimeSource now_;
};

// The process-wide logger used by Log and Logf.
Logger& DefaultLogger();

void Log(std::string_view message);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "2006/01/02 15:04:05 " for `unix_seconds` in the local time zone (the
// prefix the logger writes, with its trailing space).
std::string FormatLogPrefix(int64_t unix_seconds);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_LOG_H_

/*
 * Turns messages into time-stamped lines and hands them to a sink, or to standard error when none
 * is set. The free functions go through one process-wide Logger; its mutex guards the sink and
 * clock and is held until the line is out.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <ctime>

#include "base/format.h"

namespace skelmir::base {
namespace {

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take just part of the line, so the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string FormatLogPrefix(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "0000/00/00 00:00:00 ";
  // tm_year counts from 1900 and tm_mon from 0: 106 and 0 print as 2006/01.
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Logger::Logger() = default;

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Print(std::string_view message) {
  // The clock is read under the lock too, so lines come out in the order their times were taken.
  std::lock_guard<std::mutex> lock(mu_);
  std::string line = FormatLogPrefix(now_ ? now_() : SystemNow());
  line.append(message);
  // Tests for empty first, since back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line += '\n';
  if (sink_) {
    sink_(line);
  } else {
    WriteStderr(line);
  }
}

void Logger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  Print(message);
}

void Logger::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetTimeSource(TimeSource now) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = std::move(now);
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger();  // never destroyed: usable during exit
  return *logger;
}

void Log(std::string_view message) { DefaultLogger().Print(message); }

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  DefaultLogger().Print(message);
}

}  // namespace skelmir::base

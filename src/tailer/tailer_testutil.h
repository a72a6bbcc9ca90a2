// Writers and compressed files for the tailer's tests.
#ifndef SKELMIR_TAILER_TAILER_TESTUTIL_H_
#define SKELMIR_TAILER_TAILER_TESTUTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace skelmir::tailer {

// A request-log line whose correlation ID names it.
std::string RequestLine(const std::string& id);

// An application that never reopens its log: it appends request-log lines
// through the descriptor it opened first, whatever the file is called by
// now; the file's time is its last write's, `millis` after `zero`.
class StuckWriter {
 public:
  StuckWriter(const std::string& path, base::Time zero);
  ~StuckWriter();
  StuckWriter(const StuckWriter&) = delete;
  StuckWriter& operator=(const StuckWriter&) = delete;
  void Write(const std::string& id, int64_t millis);

 private:
  int fd_;
  base::Time zero_;
};

// Expects every id once, whatever the order.
void ExpectEachOnce(std::vector<std::string> got, std::vector<std::string> want);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// As gzip does: a compressed copy of `file` beside it (`file`.gz) with its
// modification time, and `file` removed.
void Compress(const std::string& file);

// One zstd frame compressed as a stream of unknown length, with a checksum,
// as `zstd -q -c < file` writes it: no content size in its header. Fails
// the current test if the library refuses.
std::string StreamedZstdFrame(std::string_view content);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_TESTUTIL_H_

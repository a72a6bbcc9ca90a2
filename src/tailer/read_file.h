// Reading one open file: the complete lines after a position, each handed to
// the line collectors, within the record limit and the read budget.
// Thread-compatible: the functions touch only their arguments and the file.
#ifndef SKELMIR_TAILER_READ_FILE_H_
#define SKELMIR_TAILER_READ_FILE_H_

#include <cstddef>
#include <cstdint>

#include "agentstate/cursor.h"
#include "base/error.h"
#include "base/time.h"
#include "tailer/source.h"

namespace skelmir::tailer {

struct FileOutcome {
  bool reached_end = false;
  // Bytes of an unfinished last line left for a later call.
  int64_t unterminated = 0;
  // The file's size and last change when reading stopped.
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

// Reads `fd` from `at.offset` until `result` holds `limit` records, the read
// budget is spent or the end of the file is reached. Moves `at.offset` past
// the complete lines and skipped bytes consumed, keeps `at.discarding_line`
// and counts lines without an observation in `at.dropped_records`. `buf`
// holds kReadBufferBytes. Errors: the seek or read failure, "collector
// changed signal inside one stream".
base::Result<FileOutcome> ReadLines(int fd, const Source& source, size_t limit, base::Time now,
                                    char* buf, agentstate::Cursor& at, ReadResult& result);

// Reads the cursor's file, open as `fd`, as ReadLines does, after a
// truncation below the offset has started it again from 0 (one
// discontinuity); then the cursor's fingerprint and line starts cover the
// bytes consumed, up to kMaxFingerprintBytes. Errors: status, seek and read
// failures, "collector file identity is unavailable", and ReadLines'.
base::Result<FileOutcome> ReadCursorFile(int fd, const Source& source, size_t limit, base::Time now,
                                         char* buf, ReadResult& result);

// The fingerprint of the first bytes of `head` and its line starts: hashes of
// its first bytes up to each of the last kMaxLineStarts line ends before
// `head`'s end. For a cursor whose first `head.size()` bytes are `head`.
void TakeStart(std::string_view head, agentstate::Cursor& c);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_READ_FILE_H_

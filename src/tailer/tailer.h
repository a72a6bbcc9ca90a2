// The file tailer: for one tailed source, the complete lines appended since
// the stream's cursor, each turned into an observation by the line
// collectors, and the cursor moved past them.
//
//   Tailer tailer;                                   // one per source
//   auto r = tailer.Read(source, cursor, batch_records, now);
//   if (!r) { Report(r.error()); /* keep the stored cursor */ }
//   else { Spool(r->records); Store(r->cursor); }
//
// Where reading stands lives entirely in the cursor. The tailer follows the
// file when it is rotated by renaming inside its directory (the rest of the
// old file first, then the new file), starts again at 0 when the file is
// truncated below the cursor or replaced without a trace (a discontinuity),
// skips over-long and unusable lines while counting them, and leaves an
// unfinished last line for a later call.
//
// Between calls a Tailer keeps the file it last read open, so that a file
// renamed and deleted at once (as web servers rotate and compress their logs)
// is still drained through that descriptor: no line written before a
// rotation is lost. Entries that are not regular files, at the path or beside
// it, are never opened.
//
// Not thread-safe: one Tailer per source, used from one task.
#ifndef SKELMIR_TAILER_TAILER_H_
#define SKELMIR_TAILER_TAILER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentstate/cursor.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::tailer {

// What the tailer needs of an agent source.
struct Source {
  std::string kind;                           // handed to the collectors
  std::string path;                           // absolute and clean
  std::vector<std::string> sensitive_fields;  // handed to the collectors
};

struct ReadResult {
  // The signal of the records; empty when there are none.
  model::Signal signal;
  // One observation per accepted line in file order, the rest of a rotated
  // file before the new file's lines; at most the record limit.
  std::vector<model::Observation> records;
  // Where the next call starts; returned (possibly moved) also without
  // records.
  agentstate::Cursor cursor;
};

inline constexpr int kMaxRecordLimit = 5000;
inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kMaxLineBytes = 1048576;
inline constexpr int64_t kReadBudgetBytes = 4194304;
inline constexpr size_t kMaxDirectoryEntries = 4096;

class Tailer {
 public:
  Tailer() = default;
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;
  Tailer(Tailer&&) = default;
  Tailer& operator=(Tailer&&) = default;

  // Reads from `cursor` at most `record_limit` (1 to 5000) records. `now` is
  // the collection time for records without a time of their own. No file at
  // the path gives an empty result with the cursor unchanged. Errors: "tail
  // batch limit is invalid", the opening error of the path (a symbolic
  // link, no access), "collector source must be a regular file", "collector
  // file identity is unavailable", "collector directory exceeds safe entry
  // limit", "collector changed signal inside one stream", and status, seek,
  // read and directory listing failures. An error comes without a result:
  // the caller keeps the cursor it has.
  base::Result<ReadResult> Read(const Source& source, const agentstate::Cursor& cursor,
                                int record_limit, base::Time now);

 private:
  // The file of the last returned cursor, kept open between calls.
  base::UniqueFd held_;
  uint64_t held_device_ = 0;
  uint64_t held_inode_ = 0;
  // The read buffer, allocated on first use.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_H_

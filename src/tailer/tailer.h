// The file tailer: for one tailed source, the complete lines appended since
// the stream's cursor, each turned into an observation by the line
// collectors, and the cursor moved past them.
//
//   Tailer tailer(grace);                            // one per source
//   auto r = tailer.Read(source, cursor, batch_records, now);
//   if (!r) { Report(r.error()); /* keep the stored cursor */ }
//   else { Spool(r->records); Store(r->cursor); }
//
// Where reading stands lives entirely in the cursor: a new Tailer given a
// stored cursor (after a restart, or in an agent run once by a timer) reads
// on exactly as the one that returned it. What a Tailer holds between reads
// only saves work, with one exception: the files it keeps open. A rotated
// file renamed and deleted at once (as web servers rotate and compress
// their logs) is still read through the descriptor kept from the last
// read; a new process finds it gone, and counts one loss for it when the
// cursor knew it.
//
// A read goes through a chain of files: the cursor's file, the rotated
// files written after it, the file at the path. The tailer follows the file
// when it is rotated by renaming inside its directory (the rest of the old
// file first), reads the rest of a file copied then truncated from its copy,
// starts again at 0 when the file is truncated below the cursor or replaced
// without a trace (a discontinuity), skips over-long and unusable lines
// while counting them, and leaves an unfinished last line for a later call.
// Each rule has one home:
//   survey.h     what one read sees of the directory;
//   match.h      telling files apart by their first bytes;
//   read_file.h  reading one file;
//   chain.h      the order of the rotated files, the grace given to a
//                rotated file's writer, and how long it may hold the next
//                file back before it is followed;
//   losses.h     counting what is lost, once per file;
//   records.h    the cursor's records of other files (what they mean is in
//                agentstate/file_record.h) and their bound.
// The cursor's watermark (`modified_ns`) tells the rotated files written
// after its file from the ones settled before; records name the exceptions
// (files left, followed, given up, waiting), so that a directory of hundreds
// of rotated files costs no more than a few records.
//
// Not thread-safe: one Tailer per source, used from one task.
#ifndef SKELMIR_TAILER_TAILER_H_
#define SKELMIR_TAILER_TAILER_H_

#include <memory>
#include <optional>
#include <vector>

#include "agentstate/cursor.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "tailer/chain.h"
#include "tailer/open_file.h"
#include "tailer/source.h"
#include "tailer/survey.h"

namespace skelmir::tailer {

// Most files a Tailer keeps open between reads: the files of its last
// chain, from the cursor's, and the files it follows.
inline constexpr size_t kMaxOpenFiles = 64;

class Tailer {
 public:
  // Rotated files are left as soon as they are read to their end.
  Tailer();
  // Rotated files are left once they have not grown for `rotated_grace`
  // (the agent passes at least two flush intervals), counted from the later
  // of their last change and the read that found them rotated; or, while
  // they keep growing, after four times that (ten seconds at least): they
  // are then followed, read on beside the files after them until they are
  // read to their end and gone.
  explicit Tailer(base::Duration rotated_grace);
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;
  Tailer(Tailer&&) = default;
  Tailer& operator=(Tailer&&) = default;

  // Reads from `cursor` at most `record_limit` (1 to 5000) records. `now` is
  // the collection time for records without a time of their own, and the
  // time the cursor keeps for what it first saw in this read. No file at the
  // path gives an empty result with the cursor unchanged, and so does a read
  // that finds nothing changed. Errors: "tail batch limit is invalid", the
  // opening error of the path (a symbolic link, no access), "collector
  // source must be a regular file", "collector file identity is
  // unavailable", "collector directory exceeds safe entry limit" (a file
  // replaced in a directory too large to search), "collector changed signal
  // inside one stream", and status, seek, read and directory listing
  // failures. An error comes without a result: the caller keeps the cursor
  // it has.
  base::Result<ReadResult> Read(const Source& source, const agentstate::Cursor& cursor,
                                int record_limit, base::Time now);

 private:
  Timing timing_;
  // The files kept open since the last read (see kMaxOpenFiles): those from
  // the file where it left its cursor on, and those it went past, for a read
  // again from the cursor it was given (`retry_for_`).
  std::vector<OpenFile> open_;
  std::vector<OpenFile> retry_;
  std::optional<agentstate::Cursor> retry_for_;
  // What was learnt of the compressed files listed at the last read, and the
  // first bytes of the uncompressed ones.
  CompressedLooks looks_;
  KnownHeads heads_;
  // The read buffer, allocated on first use.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_H_

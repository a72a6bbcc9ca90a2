// The order, grace and hold of a chain: the files a read goes through, from
// the cursor's file (or the first file after it) to the file at the log's
// path.
//
// Rotated files are read in the order they were written: by their last
// change, then, for files changed in one clock tick, by their names (numbered
// generations from the oldest, other names in byte order). A rotated file
// read to its end is left only once its writer had time to reopen its log:
// when it has not changed for the grace period, counted from the later of
// its last change and the moment the reader first found it renamed (a log
// idle before its rotation still gets its late lines). One that keeps
// changing holds back the file after it for a bounded time only; then it is
// followed, read on beside the files after it.
//
// Thread-compatible: plain functions of their arguments.
#ifndef SKELMIR_TAILER_CHAIN_H_
#define SKELMIR_TAILER_CHAIN_H_

#include <cstdint>
#include <vector>

#include "agentstate/cursor.h"
#include "base/duration.h"
#include "tailer/survey.h"

namespace skelmir::tailer {

// True when `a` was written before `b` (see above).
bool WrittenBefore(const FileView& a, const FileView& b);

// The bounds of a tailer: `grace` for rotated files to stop changing (0:
// left as soon as they are read to their end), and `hold`, how long one that
// keeps changing may hold back the file after it.
struct Timing {
  base::Duration grace = 0;
  base::Duration hold = 0;
  // Rotated files are left once they have not grown for `grace` (the agent
  // passes at least two flush intervals); one that keeps growing is
  // followed after four times that, ten seconds at least.
  static Timing ForGrace(base::Duration grace);
};

enum class AtTheEnd {
  kLeave,   // quiet: go on to the next file
  kHold,    // still changing: stop here for now
  kFollow,  // held the next back long enough: follow it, go on
};

// What to do with the cursor's file, a rotated file read to its end with a
// file after it, last changed at `mtime_ns`. Times in nanoseconds since the
// Unix epoch; the cursor's kept times later than `now_ns` are taken as
// `now_ns`, and a modification time ahead of the clock counts from when the
// file began to hold the next back.
AtTheEnd DecideAtTheEnd(const agentstate::Cursor& c, int64_t mtime_ns, int64_t now_ns,
                        const Timing& timing);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_CHAIN_H_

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
// rotation is lost. When the file rotated more than once between two calls,
// the rotated copies still beside it ("access.log.1", "access.log-20260102",
// "access-2026-01-02T03-04-05.000.log") are read in the order of their last
// change before the new file; copies already gone (compressed and deleted)
// count one discontinuity. Every file from the cursor's to the one at the
// path stays open until a call starts from a later file. Entries that are
// not regular files, at the path or beside it, are never opened.
//
// Not thread-safe: one Tailer per source, used from one task.
#ifndef SKELMIR_TAILER_TAILER_H_
#define SKELMIR_TAILER_TAILER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentstate/cursor.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "model/batch.h"
#include "tailer/open_file.h"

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
// Most files a Tailer keeps open from the cursor's file to the one at the
// path.
inline constexpr size_t kMaxChainFiles = 64;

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
  // A file of the rotation chain, kept open between calls.
  struct Held {
    base::UniqueFd fd;
    uint64_t device = 0;
    uint64_t inode = 0;
    // Its rotated name without compression suffix, once a listing showed
    // it; empty before.
    std::string rotated_name;
    // Files were lost between the previous file of the chain and this one:
    // entering it counts a discontinuity.
    bool lost_before = false;
  };
  // Puts the files rotated after the last held one and the file now at the
  // path at the end of the chain, noting rotated files that are gone.
  base::Status ExtendChain(const Source& source, OpenFile current);
  // The index of the held file with this identity, or -1.
  int HeldIndex(uint64_t device, uint64_t inode) const;

  // The files from the last returned cursor's file to the file at the path,
  // in rotation order. The cursor's file stays open until a call starts
  // from a later one, so a batch that could not be stored (a full spool)
  // is read again even when its file is gone from the directory.
  std::vector<Held> chain_;
  // Rotated names (without compression suffix) present at the last
  // listing, and whether there was one.
  std::set<std::string> seen_rotated_;
  bool listed_ = false;
  // The read buffer, allocated on first use.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_H_

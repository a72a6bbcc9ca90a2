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
// change before the new file. Every file from the cursor's to the one at the
// path stays open until a call starts from a later file. Entries that are
// not regular files, at the path or beside it, are never opened.
//
// A file is known by its device, inode and a fingerprint of its first bytes
// (kept in the cursor): a file that reuses a freed inode, or one truncated
// and written again, is a new file, read from its start. When the cursor's
// bytes went away under it (copy then truncate), a rotated copy with the
// same fingerprint is read on from the cursor's offset first. A rotated file
// is left only once it has not grown for the grace period, so the lines an
// application writes to it before it reopens its log are read too.
//
// Lines are counted as lost (a discontinuity) when the cursor's file is
// gone or replaced and no copy holds its rest, and when more files were
// compressed since the last listing than the files read account for (a
// rotated file compressed and removed before it could be read). After a
// restart whose cursor file is gone, the rotated files changed after the
// cursor's last read are read in order before the file at the path.
//
// Not thread-safe: one Tailer per source, used from one task.
#ifndef SKELMIR_TAILER_TAILER_H_
#define SKELMIR_TAILER_TAILER_H_

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentstate/cursor.h"
#include "base/duration.h"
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
  // Rotated files are left as soon as they are read to their end.
  Tailer() = default;
  // Rotated files are left once they have not grown for `rotated_grace`
  // (the agent passes at least two flush intervals).
  explicit Tailer(base::Duration rotated_grace) : grace_(rotated_grace) {}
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
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const Identity&) const = default;
  };
  struct Seen {
    Identity id;
    base::Time mod_time;
    bool operator<(const Seen& o) const {
      if (id != o.id) return id < o.id;
      return mod_time.Before(o.mod_time);
    }
  };
  // A file of the rotation chain, kept open between calls.
  struct Held {
    base::UniqueFd fd;
    Identity id;
    // Files were lost between the previous file of the chain and this one:
    // entering it counts a discontinuity.
    bool lost_before = false;
    // Gone from the uncompressed rotated names at a listing: its
    // compressed copy, if one appeared, is accounted for.
    bool accounted = false;
    // The size last seen at its end, and the call time that first saw it.
    int64_t end_size = -1;
    base::Time end_since;
  };
  // A rotated file that may come next, open.
  struct Candidate {
    base::UniqueFd fd;
    Identity id;
    base::Time mod_time;
    int64_t size = 0;
    std::string name;
  };
  struct Listed {
    std::vector<RotatedSibling> siblings;
    // Files lost since the last listing.
    bool lost = false;
  };

  // Lists the rotated siblings and checks them against the last listing:
  // more compressed files appeared than the files read account for, or a
  // file waiting to be read is gone.
  base::Result<Listed> List(const Source& source);
  // Puts the files rotated after the last held one and the file now at the
  // path at the end of the chain, noting files lost since the last listing.
  base::Status ExtendChain(const Source& source, OpenFile current);
  // The cursor's file is gone, or holds other bytes than the cursor read:
  // builds the chain from a rotated copy with the cursor's fingerprint (read
  // on from the cursor's offset), or else counts a discontinuity and starts
  // with the rotated files changed after the cursor's last read; then the
  // file at the path. True when the chain starts at the cursor's offset.
  // `at` is the index of the cursor's file in the chain, or -1.
  base::Result<bool> ReplaceChain(const Source& source, OpenFile current, int at,
                                  agentstate::Cursor& c);
  // Reads the chain in order from the cursor; a file is left only at its
  // end and, but for the last, once it has stopped growing.
  base::Status Drain(const Source& source, size_t limit, base::Time now, bool first_at_cursor,
                     ReadResult& result);
  // True when `held`, read to its end and last changed as `st` says, has
  // not grown for the grace period.
  bool Quiet(Held& held, const struct stat& st, base::Time now);
  // The index of the held file with this identity, or -1.
  int HeldIndex(Identity id) const;

  base::Duration grace_ = 0;
  // The files from the last returned cursor's file to the file at the path,
  // in rotation order. The cursor's file stays open until a call starts
  // from a later one, so a batch that could not be stored (a full spool)
  // is read again even when its file is gone from the directory.
  std::vector<Held> chain_;
  // The rotated files at the last listing, uncompressed and compressed,
  // and whether there was one (the first call lists once).
  std::set<Seen> listed_plain_;
  std::set<Seen> listed_compressed_;
  bool listed_ = false;
  bool listed_tried_ = false;
  // Files were lost before a file at the path that the bounded chain could
  // not take yet: counted when it is taken.
  bool unplaced_loss_ = false;
  // Rotated files listed as coming next that the bounded chain could not
  // hold yet.
  std::set<Identity> waiting_;
  // The cursor of the call that last built the chain from a replaced file.
  std::optional<agentstate::Cursor> replaced_;
  // The read buffer, allocated on first use.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_H_

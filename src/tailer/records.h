// The cursor's records of other files and its watermarks: how a read finds
// a recorded file again, makes and drops records, and keeps them within the
// bound the state file and the spool share (see agentstate/file_record.h).
//
// Thread-compatible: functions of the cursor and the survey they are given.
#ifndef SKELMIR_TAILER_RECORDS_H_
#define SKELMIR_TAILER_RECORDS_H_

#include <cstdint>
#include <vector>

#include "agentstate/cursor.h"
#include "tailer/survey.h"

namespace skelmir::tailer {

// The file a record names, when this read sees it: its identity, and its
// first bytes as recorded. Null when it is gone or another file now.
FileView* FindRecorded(Survey& s, const agentstate::FileRecord& r);

// Records `v` in `role` at `offset`, known by its first bytes now; a file
// left is recorded with the time it was left, `now_ns`. Of an empty file,
// only its leaving is recorded: should it grow, it is read from its start.
// Without first bytes it cannot be told from a file that takes its inode
// number, which is read from its start too.
void Remember(Survey& s, agentstate::Cursor& c, FileView& v, agentstate::FileRole role,
              int64_t offset, int64_t now_ns);

// Drops the records that name `v` (it became the cursor's own file).
void ForgetFile(Survey& s, agentstate::Cursor& c, FileView& v);

// Keeps at most kMaxFilesFollowed followed files: beyond, the one quiet
// longest is given up. Returns the files given up (each a loss).
uint64_t GiveUpBeyondBound(Survey& s, agentstate::Cursor& c);

// Drops the records of files settled for good (see file_record.h), then
// keeps the records within kMaxFileRecords: records of files left empty give
// way first, then files waiting (the last ones first), then files left that
// the watermark covers, then other files left, then files given up; among
// each, the file quiet longest first.
void KeepWithinBound(Survey& s, agentstate::Cursor& c, int64_t now_ns);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_RECORDS_H_

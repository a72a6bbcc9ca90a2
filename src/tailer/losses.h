// Counting what is lost: one discontinuity per file whose unread lines went,
// wherever the files can tell it, and none for a file whose every line was
// read. A compressed rotated file tells by its decompressed first bytes and
// its size: one that begins as a file read and is no larger than what was
// read of it is a copy of what was read; one that matches no file known is a
// file rotated and compressed before the reader saw it.
//
// Thread-compatible: functions of the survey and the records they are given.
#ifndef SKELMIR_TAILER_LOSSES_H_
#define SKELMIR_TAILER_LOSSES_H_

#include <cstdint>
#include <set>
#include <vector>

#include "agentstate/cursor.h"
#include "tailer/survey.h"

namespace skelmir::tailer {

// Compressed files whose loss was decided in this read, as copies of files
// gone; they are not judged again.
using Accounted = std::set<Identity>;

// What became of the cursor's file when it is gone or holds other bytes
// than the cursor read (copy then truncate, a file written over).
struct CursorFate {
  // An uncompressed copy that begins with what the cursor read: reading goes
  // on in it from the cursor's offset when it holds more (`read_on`);
  // otherwise it is a copy of what was read, holding nothing unread.
  FileView* copy = nullptr;
  bool read_on = false;
  // The unread rest is gone: no copy holds it, or a compressed copy is
  // larger than what was read (0 or 1). A file nothing was read of is
  // judged by its compressed copy like any file never seen, not here.
  uint64_t lost = 0;
  // No copy, compressed or not, told what the file held.
  bool untold = false;
};
// `written_over` is the view now under the cursor's identity, if any.
CursorFate FateOfCursorFile(Survey& s, const agentstate::Cursor& c, const FileView* written_over,
                            Accounted& accounted);

// What became of a recorded file that is gone from the directory (or holds
// other bytes now): a file waiting to be read is lost (unless an
// uncompressed copy still holds it), a file followed or left is lost when a
// compressed copy of it holds more than was read (a followed one also when
// nothing tells), a file given up was counted already.
struct GoneFate {
  uint64_t lost = 0;
  // No readable copy told what the file held.
  bool untold = false;
};
GoneFate FateOfGoneRecord(Survey& s, const agentstate::FileRecord& r, Accounted& accounted);

// Judges the compressed files not judged yet (last changed after the
// cursor's compressed watermark, and not before its plain one): each that is
// not a copy of the cursor's file, of a recorded file or of an uncompressed
// file beside the log was a file that went unread, and counts once.
// Compressed files that cannot be read count once each beyond the
// `untold` files gone in this read (their copies, as far as anyone can
// tell). Returns the losses.
uint64_t JudgeCompressed(Survey& s, const agentstate::Cursor& input,
                         const std::vector<agentstate::FileRecord>& records,
                         const Accounted& accounted, uint64_t untold);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_LOSSES_H_

// What one read sees of a log's directory: the file at the log's path, the
// rotated files beside it ("access.log.1", "access.log-20260102.gz", ...)
// and the files the tailer kept open since its last read whose names are
// gone. Files are opened and their first bytes read only when asked for, at
// most once per read.
//
// Not thread-safe: one per read.
#ifndef SKELMIR_TAILER_SURVEY_H_
#define SKELMIR_TAILER_SURVEY_H_

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "tailer/compressed.h"
#include "tailer/open_file.h"
#include "tailer/source.h"

namespace skelmir::tailer {

struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

// One file as this read sees it.
struct FileView {
  Identity id;
  // The name it was listed under in the log's directory; empty for the file
  // at the path and for a file known only by a descriptor.
  std::string name;
  bool at_path = false;
  // False for a file held open whose names are all gone (or moved out of
  // the directory): only the descriptor reaches it.
  bool linked = true;
  bool compressed = false;
  // The name without its compression suffix: a file and its compressed copy
  // share it.
  std::string uncompressed_name;
  // For numbered names ("access.log.3"): the number, which grows with the
  // file's age; otherwise -1.
  int64_t generation = -1;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // Its last status change: a file written, truncated or rewritten in place
  // changes it, whatever times it is given back.
  int64_t change_ns = 0;
};

// What was learnt of a compressed file, kept while it is listed so that it
// is decompressed once for as far as it was asked.
struct CompressedLook {
  int64_t change_ns = 0;
  int64_t size = 0;
  int64_t decided_up_to = -1;
  std::optional<CompressedContent> content;
};
using CompressedLooks = std::map<Identity, CompressedLook>;

// The first bytes of uncompressed files as last read, kept while they are
// seen, so that a file unchanged since (same status change) is not opened
// again to tell it apart.
struct KnownHead {
  int64_t change_ns = 0;
  std::string head;
};
using KnownHeads = std::map<Identity, KnownHead>;

class Survey {
 public:
  // `at_path` is the file opened at the log's path; `held` the files the
  // tailer kept open since its last read (given back by TakeOpen).
  Survey(const Source& source, OpenFile at_path, std::vector<OpenFile> held,
         CompressedLooks* looks, KnownHeads* heads);
  // Forgets the first bytes of files this survey did not see.
  ~Survey();
  Survey(const Survey&) = delete;
  Survey& operator=(const Survey&) = delete;

  FileView& at_path() { return entries_.front().view; }

  // Lists the rotated files beside the log, once. Until then only the file
  // at the path and the files held open are known. Errors: the listing's
  // (ErrTooManyEntries beyond kMaxDirectoryEntries), also on later calls.
  base::Status List();
  bool listed() const { return listed_; }

  // The uncompressed rotated files: listed ones and held ones whose names
  // are gone; the file at the path is not among them.
  std::vector<FileView*> Plain();
  // The compressed rotated files of the listing, but for those still being
  // compressed (their uncompressed file still beside them).
  std::vector<FileView*> Compressed();
  // The uncompressed file with this identity (at the path, listed, or held
  // open), preferring a descriptor held open; null when none.
  FileView* Find(Identity id);
  // The rotation search: any regular file of the directory with this
  // identity, under whatever name. Errors: ErrTooManyEntries, or the
  // listing failure.
  base::Result<FileView*> Search(Identity id);

  // The open descriptor of an uncompressed file, opened by its name when
  // needed; -1 when it cannot be (gone, or another file by now).
  int Fd(FileView& v);
  // Its first bytes, at most agentstate::kMaxFingerprintBytes; read once, and
  // again only once it changed; empty when it cannot be read.
  const std::string& Head(FileView& v);
  // Its size and last change taken again (after it was read).
  void Refresh(FileView& v);
  // The first bytes and size of a compressed file's content, decided up to
  // `decide_up_to` (see ReadCompressedContent); null when it cannot be read.
  const CompressedContent* Content(FileView& z, int64_t decide_up_to);

  // Gives back the open descriptors of the files with these identities, in
  // this order; the others are closed with the survey.
  std::vector<OpenFile> TakeOpen(const std::vector<Identity>& ids);

  const Source& source() const { return source_; }

 private:
  struct Entry {
    FileView view;
    base::UniqueFd fd;
    std::optional<std::string> head;
  };
  Entry* EntryOf(FileView& v);

  const Source& source_;
  std::string dir_;
  CompressedLooks* looks_;
  KnownHeads* heads_;
  // The file at the path first, then the files held open, then the listed
  // ones. A deque, so that views stay where they are as files are added.
  std::deque<Entry> entries_;
  bool listed_ = false;
  std::optional<base::Error> listing_error_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_SURVEY_H_

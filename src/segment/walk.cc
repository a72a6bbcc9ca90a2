/*
 * Walks the hot segment tree, decodes its segments and moves single segments to the cold tree.
 * WalkMetadata checks the root, WalkDirectory descends from there, and ReadMetadata turns each
 * segment path into a record for the visitor; the first error ends the walk. ReadEntry checks such
 * a record again before decoding the file, and List runs it inside a walk to collect everything.
 * MoveToCold stands apart: its steps are ordered so that a move cut short can be finished by
 * calling it again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "model/canonical.h"
#include "model/identifier.h"
#include "segment/private_tree.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

using internal::SyncDirectory;

// The size test comes first because the subtraction would wrap around for a suffix longer than
// `s`.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// True for an empty string and for upper-case digits; ReadMetadata has refused both by the time it
// calls this.
bool HexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Closes the directory on the early returns of WalkDirectory; its normal end closes by hand to see
// the result.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) ::closedir(d);
  }
};

// Renames without ever replacing an existing destination.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // EINVAL means that the file system does not support the flag, ENOSYS that the kernel lacks the
  // call. Other errors, EEXIST among them, go back to the caller in errno.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot refuse the replacement itself; the caller has
  // checked that the destination is absent.
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

// Builds the record from the path and one lstat. The file is not opened, so the digest is what the
// name claims, not what the bytes hash to. WalkDirectory passes `directories_checked` as true
// because it has itself opened each directory without following links and checked its mode.
base::Result<Metadata> Store::ReadMetadata(std::string_view path,
                                           bool directories_checked) const {
  const std::string clean = base::Clean(path);
  auto parts = internal::RelativeComponents(base::JoinPath(root_, "raw"), clean);
  if (!parts || parts->empty()) return base::Fail("segment path escapes raw store");
  // Organization, source, stream and file name, so raw/org-1/x.zst fails here with two components.
  if (parts->size() != 4) return base::Fail("raw segment path has invalid depth");
  static constexpr const char* kInvalid[] = {"raw segment organization is invalid",
                                             "raw segment source is invalid",
                                             "raw segment stream is invalid"};
  for (size_t i = 0; i < 3; ++i) {
    if (!model::ValidID((*parts)[i])) return base::Fail(kInvalid[i]);
  }
  const std::string& name = (*parts)[3];
  std::string_view stem = name;
  if (EndsWith(stem, ".zst")) stem.remove_suffix(4);
  const size_t dash = stem.find('-');
  // Exactly one dash is allowed. In "1-2-3.zst" the search after the first dash finds another, so
  // both views stay empty and the name is refused.
  const bool two_parts =
      dash != std::string_view::npos && stem.find('-', dash + 1) == std::string_view::npos;
  std::string_view sequence_text = two_parts ? stem.substr(0, dash) : std::string_view();
  std::string_view digest = two_parts ? stem.substr(dash + 1) : std::string_view();
  // Twenty digits are enough for the largest 64-bit number, and the fixed width makes names sort
  // by sequence. Refusing upper case leaves each digest a single spelling.
  if (!two_parts || sequence_text.size() != 20 || digest.size() != 64 ||
      std::any_of(digest.begin(), digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return base::Fail(base::Sprintf("invalid segment filename %s", base::Quote(name).c_str()));
  }
  auto sequence = base::ParseUint64(sequence_text);
  // Twenty characters need not be digits: "0000000000000000000x" passes the length test and is
  // stopped here. Zero is no valid sequence, so numbering starts at 1 at the lowest.
  if (!sequence || *sequence == 0) {
    return base::Fail(
        base::Sprintf("invalid segment sequence %s", base::Quote(sequence_text).c_str()));
  }
  if (!HexDigits(digest)) return base::Fail("segment filename digest is invalid");
  const std::string dir = base::Dir(clean);
  if (!directories_checked) {
    if (auto s = internal::ValidatePrivateDirectoryChain(root_, dir); !s) {
      return base::Fail(s.error());
    }
  }
  auto st = base::Lstat(clean);
  if (!st) return base::Fail(base::Wrap("inspect raw segment", st.error()));
  // Since lstat does not follow links, a symbolic link fails the regular-file test. The mask 077
  // covers all group and other permissions: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (!S_ISREG(st->st_mode) || (st->st_mode & 077) != 0 || st->st_size > kMaxSegmentBytes) {
    return base::Fail("raw segment must be a private bounded regular file");
  }
  Metadata m;
  m.organization_id = (*parts)[0];
  m.source_id = (*parts)[1];
  m.stream_id = (*parts)[2];
  m.sequence = *sequence;
  m.path = clean;
  m.digest = std::string(digest);
  m.compressed = st->st_size;
  return m;
}

// Visits segments in the order the directories return them, which is not sorted. A missing raw/
// counts as an empty store. Errors from the walk or the visitor gain the prefix "walk raw
// segments", while a failed check of the root chain is returned without it.
base::Status Store::WalkMetadata(const Visitor& visitor) const {
  if (!visitor) return base::Fail("segment metadata visitor is required");
  const std::string raw = base::JoinPath(root_, "raw");
  auto st = base::Lstat(raw);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(base::Wrap("inspect raw segment root", st.error()));
  }
  if (auto s = internal::ValidatePrivateDirectoryChain(root_, raw); !s) {
    return base::Fail(s.error());
  }
  if (auto s = WalkDirectory(raw, 0, visitor); !s) {
    return base::Fail(base::Wrap("walk raw segments", s.error()));
  }
  return base::Ok();
}

// `depth` is the number of levels below raw/: 0 lists organizations, 1 sources, 2 streams and 3
// the files of one stream. Each level keeps its directory open during the recursion, so at most
// four are open at once.
base::Status Store::WalkDirectory(const std::string& dir, int depth, const Visitor& visitor) const {
  auto fd = base::OpenNoFollow(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(base::Wrap("open raw segment directory", fd.error()));
  auto st = base::Fstat(fd->get(), dir);
  // The mode is read through the open descriptor, so the directory checked is the very one that is
  // listed.
  if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 077) != 0) {
    return base::Fail("raw segment directory must be private");
  }
  // fdopendir takes over the descriptor only if it succeeds; until the release below, `fd` still
  // closes it on failure.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd->get()));
  if (!stream) {
    return base::Fail(
        base::Wrap("open raw segment directory", base::ErrnoError("opendir", dir, errno)));
  }
  fd->release();  // owned by the stream now
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return base::Fail(
            base::Wrap("read raw segment directory", base::ErrnoError("readdir", dir, errno)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    unsigned char type = entry->d_type;
    // Some file systems do not report entry types, so the type has to be looked up.
    if (type == DT_UNKNOWN) {
      struct stat est;
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(
            base::Wrap("read raw segment directory", base::ErrnoError("lstat", path, errno)));
      }
      // Anything that is neither link nor directory passes as a file here; ReadMetadata still
      // insists on a regular file for names ending in .zst.
      type = S_ISLNK(est.st_mode) ? DT_LNK : S_ISDIR(est.st_mode) ? DT_DIR : DT_REG;
    }
    // Tested before the suffix, so a link fails the walk whatever its name.
    if (type == DT_LNK) return base::Fail("raw segment tree contains a symlink");
    if (type == DT_DIR) {
      // At depth 3 this is a stream directory, which may not contain further directories.
      if (depth > 2) return base::Fail("raw segment tree has invalid depth");
      if (auto s = WalkDirectory(path, depth + 1, visitor); !s) return s;
      continue;
    }
    if (!EndsWith(name, ".zst")) continue;
    auto m = ReadMetadata(path, /*directories_checked=*/true);
    if (!m) return base::Fail(m.error());
    if (auto s = visitor(*m); !s) return s;
  }
  // Released first, or the deleter would close the stream a second time.
  DIR* raw = stream.release();
  if (::closedir(raw) != 0) {
    return base::Fail(
        base::Wrap("close raw segment directory", base::ErrnoError("close", dir, errno)));
  }
  return base::Ok();
}

// Reads the metadata afresh and compares it with the caller's, so a file replaced or resized since
// the walk is noticed before any decoding.
base::Result<Entry> Store::ReadEntry(const Metadata& metadata) const {
  auto current = ReadMetadata(metadata.path);
  if (!current) return base::Fail(current.error());
  if (!(*current == metadata)) return base::Fail("segment metadata changed before decode");
  auto batch = Read(metadata.path, metadata.digest);
  if (!batch) return base::Fail(batch.error());
  // The digest covers the bytes and not the name. A segment renamed to another sequence or stream
  // still matches its digest, and only the decoded batch gives it away.
  if (batch->source_id != metadata.source_id || batch->stream_id != metadata.stream_id ||
      batch->sequence != metadata.sequence) {
    return base::Fail("segment path does not match batch identity");
  }
  // Encoded only to learn its length, which goes into `committed`; this must happen before the
  // batch is moved into the entry.
  std::string encoded;
  if (auto s = model::AppendBatchJSON(encoded, *batch); !s) {
    return base::Fail(base::Wrap("measure decoded segment", s.error()));
  }
  Entry entry;
  entry.organization_id = metadata.organization_id;
  entry.committed = Committed{metadata.path, metadata.digest, metadata.compressed,
                              static_cast<int64_t>(encoded.size())};
  entry.batch = std::move(*batch);
  return entry;
}

base::Status Store::MoveToCold(std::string_view hot_path, std::string_view cold_path,
                               std::string_view digest) const {
  if (digest.size() != 64) return base::Fail("segment archive digest is invalid");
  const std::string hot = base::Clean(hot_path);
  const std::string cold = base::Clean(cold_path);
  const std::string name = base::Base(hot);
  // The file keeps its name, which must carry the digest, and may only go from raw/ to cold/.
  // These tests precede the creation of cold directories, so a call refused here leaves none
  // behind.
  if (!internal::HasDirPrefix(hot, base::JoinPath(root_, "raw")) ||
      !internal::HasDirPrefix(cold, base::JoinPath(root_, "cold")) || base::Base(cold) != name ||
      !EndsWith(name, "-" + std::string(digest) + ".zst")) {
    return base::Fail("segment archive path is invalid");
  }
  const std::string hot_dir = base::Dir(hot);
  const std::string cold_dir = base::Dir(cold);
  if (auto s = internal::ValidatePrivateDirectoryChain(root_, hot_dir); !s) {
    return base::Fail(s.error());
  }
  if (auto s = internal::EnsurePrivateDirectoryChain(root_, cold_dir); !s) {
    return base::Fail(s.error());
  }
  auto hot_st = base::Lstat(hot);
  // With the hot file gone, the call succeeds only if the cold file passes Read with this digest.
  if (!hot_st) {
    if (!base::Is(hot_st.error(), base::ErrNotExist)) {
      return base::Fail(base::Wrap("inspect hot segment", hot_st.error()));
    }
    // An earlier move renamed the file and stopped before its syncs.
    if (auto batch = Read(cold, digest); !batch) {
      return base::Fail(base::Wrap("recover archived segment", batch.error()));
    }
  } else {
    auto cold_st = base::Lstat(cold);
    if (cold_st) return base::Fail("cold segment destination already exists");
    if (!base::Is(cold_st.error(), base::ErrNotExist)) {
      return base::Fail(base::Wrap("inspect cold segment destination", cold_st.error()));
    }
    // Verified before the rename, so a damaged segment stays in the hot tree.
    if (auto batch = Read(hot, digest); !batch) {
      return base::Fail(base::Wrap("verify hot segment", batch.error()));
    }
    if (RenameNoReplace(hot, cold) != 0) {
      // Catches a destination that appeared after the lstat above.
      if (errno == EEXIST) return base::Fail("cold segment destination already exists");
      return base::Fail(base::Wrap("archive segment", base::ErrnoError("rename", hot, errno)));
    }
  }
  // Both branches end here, so a repeated call also makes up for syncs an earlier one missed. The
  // cold directory goes first: the new name should be durable before the removal of the old one
  // is.
  if (auto s = SyncDirectory(cold_dir, internal::kSegmentDirectorySync); !s) return s;
  return SyncDirectory(hot_dir, internal::kSegmentDirectorySync);
}

// Holds every decoded batch in memory at once, and returns no partial list if one segment fails.
base::Result<std::vector<Entry>> Store::List() const {
  std::vector<Entry> entries;
  auto s = WalkMetadata([&](const Metadata& m) -> base::Status {
    auto entry = ReadEntry(m);
    if (!entry) return base::Fail(entry.error());
    entries.push_back(std::move(*entry));
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  // Within a stream, path order is sequence order thanks to the zero-padded numbers: 2 comes
  // before 10.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.committed.path < b.committed.path; });
  return entries;
}

}  // namespace skelmir::segment

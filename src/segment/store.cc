/*
 * Turns a batch into one compressed file named by its digest, and back. Both commit entry points
 * check the path components, then pass through Prepare, which works out path, digest and sizes in
 * memory, and WriteSegment, which puts the bytes on disk; MeasureEncoded stops after Prepare. Read
 * runs the other way, from path checks to checksum to decompression to strict decoding, and Delete
 * calls it before unlinking. The root path is the only state, so the calls that touch segment
 * files check the directory chain on disk each time.
 */
#include "segment/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/durable_mkdir.h"
#include "base/files.h"
#include "model/canonical.h"
#include "model/decode.h"
#include "segment/private_tree.h"
#include "segment/zstd_codec.h"

namespace skelmir::segment {
namespace {

using internal::EnsurePrivateDirectoryChain;
using internal::HasDirPrefix;
using internal::ReadRegular;
using internal::SyncDirectory;
using internal::ValidatePrivateDirectoryChain;

// True when `name` can stand as one directory name of the hot tree. Scopes
// are validated already; the batch's identifiers are checked here too, so
// that a batch that skipped validation can never name a path outside its
// own stream directory.
bool SingleComponent(std::string_view name) {
  // A NUL is refused because c_str() would end the path there in a system call, so the name used
  // would differ from the name checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Writes `data` to a new exclusive temporary file in `dir` and returns its
// path; the file is synced and closed. On failure nothing is left behind.
base::Result<std::string> WriteTemporary(const std::string& dir, std::string_view data) {
  // mkostemp fills in the X's in place, so `path` then holds the real name. The file is made in
  // the target directory because rename cannot cross file systems.
  std::string path = dir + "/.segment-XXXXXX";
  base::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return base::Fail(
        base::Wrap("create segment temporary file", base::ErrnoError("create", path, errno)));
  }
  // Callers build `cause` as an argument, so errno is captured before the reset and unlink here
  // can change it.
  auto fail = [&](const char* what, base::Error cause) -> base::Result<std::string> {
    fd.reset();
    ::unlink(path.c_str());
    return base::Fail(base::Wrap(what, std::move(cause)));
  };
  // fchmod ignores the umask, so the mode ends up exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    return fail("set segment mode", base::ErrnoError("chmod", path, errno));
  }
  size_t written = 0;
  // write may take fewer bytes than offered, so each pass continues at `written`; an interrupted
  // call that wrote nothing is simply repeated.
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write segment", base::ErrnoError("write", path, errno));
    }
    written += static_cast<size_t>(n);
  }
  // The content must be durable before the caller renames the file, or a crash could leave the
  // final name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail("sync segment", base::ErrnoError("fsync", path, errno));
  if (auto s = fd.Close(path); !s) {
    ::unlink(path.c_str());
    return base::Fail(base::Wrap("close segment", s.error()));
  }
  return path;
}

}  // namespace

base::Result<Store> Store::New(std::string root) {
  // Segment paths are built by appending to this string and checked against it as a prefix, so it
  // must already be in its cleaned form.
  if (root.empty() || root[0] != '/' || base::Clean(root) != root) {
    return base::Fail("segment root must be an absolute clean path");
  }
  if (auto s = base::MkdirAllSyncParents(root, 0700); !s) {
    return base::Fail(base::Wrap("create segment root", s.error()));
  }
  // The root may have existed before, so its type and mode are checked after the creation step.
  // Lstat shows a link as a link, and a mode of 0750 leaves 050 under the mask and is refused.
  auto st = base::Lstat(root);
  if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 077) != 0) {
    return base::Fail("segment root must be a private non-symlink directory");
  }
  return Store(std::move(root));
}

base::Status Store::CheckCommitPath(const model::Scope& scope, const model::Batch& batch) {
  if (auto s = scope.Validate(); !s) return base::Fail(s.error());
  // The scope's own validation accepts "." and ".." as an organization, so it takes this check to
  // stop them.
  if (!SingleComponent(scope.organization_id) || !SingleComponent(batch.source_id) ||
      !SingleComponent(batch.stream_id)) {
    return base::Fail("segment directory path is invalid");
  }
  return base::Ok();
}

base::Result<Committed> Store::Commit(const model::Scope& scope, const model::Batch& batch) const {
  if (auto s = CheckCommitPath(scope, batch); !s) return base::Fail(s.error());
  std::string encoded;
  if (auto s = model::AppendBatchJSON(encoded, batch); !s) {
    return base::Fail(base::Wrap("encode batch", s.error()));
  }
  return WriteSegment(scope, batch, encoded);
}

base::Result<Committed> Store::CommitEncoded(const model::Scope& scope, const model::Batch& batch,
                                             std::string_view encoded) const {
  if (auto s = CheckCommitPath(scope, batch); !s) return base::Fail(s.error());
  return WriteSegment(scope, batch, encoded);
}

base::Result<Committed> Store::MeasureEncoded(const model::Scope& scope, const model::Batch& batch,
                                              std::string_view encoded) const {
  if (auto s = CheckCommitPath(scope, batch); !s) return base::Fail(s.error());
  // The full compression is still paid for, since the digest and the path depend on the compressed
  // bytes.
  auto prepared = Prepare(scope, batch, encoded);
  if (!prepared) return base::Fail(prepared.error());
  return std::move(prepared->committed);
}

base::Result<Store::Prepared> Store::Prepare(const model::Scope& scope, const model::Batch& batch,
                                             std::string_view encoded) const {
  // Read applies the same two limits, so what passes here is not refused for its size later.
  // Exactly 67108864 bytes still pass.
  if (encoded.size() > static_cast<size_t>(kMaxDecodedBytes)) {
    return base::Fail("decoded segment exceeds limit");
  }
  auto compressed = internal::Compress(encoded);
  if (!compressed) return base::Fail(compressed.error());
  // Input that does not compress comes out slightly larger; the file limit leaves 1048576 bytes
  // above the decoded limit for that.
  if (compressed->size() > static_cast<size_t>(kMaxSegmentBytes)) {
    return base::Fail("encoded segment exceeds limit");
  }
  Prepared prepared;
  Committed& committed = prepared.committed;
  // The digest covers the compressed bytes, so a repeated commit finds its earlier file only if
  // Compress gives the same output for the same input.
  committed.digest = base::Sha256Hex(*compressed);
  committed.compressed = static_cast<int64_t>(compressed->size());
  committed.uncompressed = static_cast<int64_t>(encoded.size());
  prepared.dir = base::Clean(root_ + "/raw/" + scope.organization_id + "/" + batch.source_id +
                             "/" + batch.stream_id);
  committed.path = prepared.dir + "/" + SegmentFileName(batch.sequence, committed.digest);
  // Moved last, after the digest and the size have been taken from it.
  prepared.compressed = std::move(*compressed);
  return prepared;
}

base::Result<Committed> Store::WriteSegment(const model::Scope& scope, const model::Batch& batch,
                                            std::string_view encoded) const {
  auto prepared = Prepare(scope, batch, encoded);
  if (!prepared) return base::Fail(prepared.error());
  const Committed& committed = prepared->committed;
  const std::string& dir = prepared->dir;
  const std::string& compressed = prepared->compressed;
  // Done before the lookup, so that neither the lookup nor the write passes through a linked or
  // shared directory.
  if (auto s = EnsurePrivateDirectoryChain(root_, dir); !s) return base::Fail(s.error());

  auto existing = ReadRegular(committed.path, kMaxSegmentBytes);
  if (existing) {
    // The whole content is compared because the name alone does not prove what the file holds now.
    // A differing file is left as it is.
    if (*existing != compressed) return base::Fail("existing segment digest collision");
    // The same batch was committed before. Its rename may not have been made
    // durable if that commit was interrupted, so sync the directory again.
    if (auto s = SyncDirectory(dir, internal::kSegmentDirectorySync); !s)
      return base::Fail(s.error());
    return committed;
  }
  // Only a missing file clears the way to write. Any other error, such as a link at that path,
  // must stop here, since the rename would replace it.
  if (!base::Is(existing.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap("inspect existing segment", existing.error()));
  }

  auto temp = WriteTemporary(dir, compressed);
  if (!temp) return base::Fail(temp.error());
  // A reader sees either no file or the complete one. Rename silently replaces its target, which
  // is why the lookup comes first and commits to one stream must not overlap.
  if (::rename(temp->c_str(), committed.path.c_str()) != 0) {
    base::Error err = base::ErrnoError("rename", *temp, errno);
    ::unlink(temp->c_str());
    return base::Fail(base::Wrap("commit segment", err));
  }
  if (auto s = SyncDirectory(dir, internal::kSegmentDirectorySync); !s) {
    // The caller is told the commit failed, so the segment must not stay.
    ::unlink(committed.path.c_str());
    return base::Fail(s.error());
  }
  return committed;
}

base::Result<model::Batch> Store::Read(std::string_view path, std::string_view digest) const {
  if (!HasDirPrefix(path, root_)) return base::Fail("segment path escapes store");
  const std::string clean = base::Clean(path);
  if (auto s = ValidatePrivateDirectoryChain(root_, base::Dir(clean)); !s) {
    return base::Fail(s.error());
  }
  // The chain check ends at the parent directory; ReadRegular covers the last component, refusing
  // a link or an oversized file.
  auto bytes = ReadRegular(clean, kMaxSegmentBytes);
  if (!bytes) return base::Fail(base::Wrap("read segment", bytes.error()));
  // Checked before decompression, so damaged bytes reach neither the decompressor nor the decoder.
  if (base::Sha256Hex(*bytes) != digest) return base::Fail("segment checksum mismatch");
  // A small file can expand enormously, so the output is bounded separately from the file length.
  auto decoded = internal::Decompress(*bytes, static_cast<size_t>(kMaxDecodedBytes));
  if (!decoded) return base::Fail(decoded.error());
  auto batch = model::DecodeBatch(*decoded, model::UnknownMembers::kRefuse);
  if (!batch) {
    if (base::Is(batch.error(), model::ErrTrailingJSON)) {
      return base::Fail("segment contains trailing JSON");
    }
    return base::Fail(base::Wrap("decode segment", batch.error()));
  }
  return batch;
}

base::Status Store::Delete(std::string_view path, std::string_view digest) const {
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  if (digest.size() != 64) return base::Fail("segment deletion digest is invalid");
  const std::string clean = base::Clean(path);
  const std::string suffix = "-" + std::string(digest) + ".zst";
  const std::string name = base::Base(clean);
  // The length test must precede the compare: the sizes are unsigned, and a name shorter than the
  // 69-character suffix would make the subtraction wrap.
  if ((!HasDirPrefix(clean, root_ + "/raw") && !HasDirPrefix(clean, root_ + "/cold")) ||
      name.size() < suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return base::Fail("segment deletion path is invalid");
  }
  const std::string dir = base::Dir(clean);
  if (auto s = ValidatePrivateDirectoryChain(root_, dir); !s) return base::Fail(s.error());
  auto st = base::Lstat(clean);
  if (!st) {
    // A missing file counts as deleted, so a repeated delete succeeds. A missing directory has
    // already failed the chain check above.
    if (base::Is(st.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(base::Wrap("inspect retired segment", st.error()));
  }
  // Reading in full means that a file which matches its digest but does not decode is kept as
  // well.
  if (auto batch = Read(clean, digest); !batch) {
    return base::Fail(base::Wrap("verify retired segment", batch.error()));
  }
  // ENOENT means the file vanished after it was verified, which is the wanted outcome.
  if (::unlink(clean.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Wrap("remove retired segment", base::ErrnoError("remove", clean, errno)));
  }
  static constexpr internal::SyncMessages kRetiredSync = {"open retired segment directory",
                                                          "sync retired segment directory",
                                                          "close retired segment directory"};
  // Until the directory is synced, a crash could bring the removed name back.
  return SyncDirectory(dir, kRetiredSync);
}

}  // namespace skelmir::segment

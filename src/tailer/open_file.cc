/*
 * Opens files for tailing and knows them again by identity and content, not by name. Both
 * directory searches start from one bounded list of names and check a candidate with Lstat, so
 * entries that don't fit are passed over unopened. The identity search opens its match through
 * OpenRegular, which takes device and inode from the descriptor. Fingerprints are hashes of first
 * bytes read with pread, so the position of a descriptor that is also being read line by line
 * stays put. Nothing is kept between calls.
 */
#include "tailer/open_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/numbers.h"
#include "tailer/source.h"

namespace skelmir::tailer {
namespace {

// Each suffix holds a single dot, its first character, so no name can end with two of them and
// their order is free. One is stripped per name.
constexpr std::string_view kCompressionSuffixes[] = {".gz", ".bz2", ".xz", ".zst", ".lz4",
                                                     ".lzma", ".Z", ".br", ".zip"};

// Asking for a name longer than the prefix keeps the index in range. Without the cast, a byte
// above 127 could reach isdigit as a negative value, which is undefined.
bool StartsWithDigitAfter(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::isdigit(static_cast<unsigned char>(name[prefix.size()]));
}

// The entry names of `dir`, at most kMaxDirectoryEntries; nothing when the
// directory does not exist.
base::Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
  std::vector<std::string> names;
  if (!listing) {
    if (errno == ENOENT) return names;
    return base::Fail(base::ErrnoError("open", dir, errno));
  }
  // A null from readdir means either the end or a failure, and only errno tells which, so it is
  // cleared first.
  errno = 0;
  while (struct dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested when a further entry turns up: 4096 names pass, the 4097th fails the whole listing
    // instead of returning part of it.
    if (names.size() == kMaxDirectoryEntries) {
      return base::Fail(ErrTooManyEntries);
    }
    names.emplace_back(name);
  }
  if (errno != 0) return base::Fail(base::ErrnoError("readdir", dir, errno));
  return names;
}

base::Status RequireIdentity(const struct stat& st) {
  if (st.st_dev == 0 || st.st_ino == 0) return base::Fail("collector file identity is unavailable");
  return base::Ok();
}

}  // namespace

base::Result<OpenFile> OpenRegular(const std::string& path) {
  auto before = base::Lstat(path);
  if (!before) return base::Fail(before.error());
  // A symbolic link falls through to the open below, which refuses it with
  // its own error.
  if (!S_ISLNK(before->st_mode) && !S_ISREG(before->st_mode)) {
    return base::Fail("collector source must be a regular file");
  }
  // The path may change hands after the Lstat, so the type is checked again on the descriptor.
  // O_NONBLOCK keeps a named pipe put there meanwhile from holding up the open until a writer
  // comes.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto st = base::Fstat(fd->get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail("collector source must be a regular file");
  if (auto s = RequireIdentity(*st); !s) return base::Fail(s.error());
  return OpenFile{std::move(*fd), static_cast<uint64_t>(st->st_dev),
                  static_cast<uint64_t>(st->st_ino)};
}

base::Result<std::string> ReadHead(int fd, int64_t bytes, const std::string& path) {
  std::string head(static_cast<size_t>(std::clamp<int64_t>(bytes, 0, agentstate::kMaxFingerprintBytes)),
                   '\0');
  size_t got = 0;
  // pread may return less than asked, so reading goes on from `got` until the head is full or the
  // file ends. The resize then cuts the unused zero bytes, which would otherwise be hashed as
  // content.
  while (got < head.size()) {
    ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

uint64_t FingerprintOf(std::string_view bytes) {
  base::Sha256Digest digest = base::Sha256(bytes);
  uint64_t value = 0;
  // A digest beginning 01 02 03 04 05 06 07 08 gives 0x0102030405060708.
  for (int i = 0; i < 8; ++i) value = value << 8 | digest[static_cast<size_t>(i)];
  return value;
}

base::Result<std::optional<uint64_t>> Fingerprint(int fd, int64_t bytes, const std::string& path) {
  auto head = ReadHead(fd, bytes, path);
  if (!head) return base::Fail(head.error());
  // The request is capped as in ReadHead; compared with the uncapped `bytes`, a larger request
  // would never be met.
  if (static_cast<int64_t>(head->size()) < std::min(bytes, agentstate::kMaxFingerprintBytes)) {
    return std::optional<uint64_t>();
  }
  return std::optional<uint64_t>(FingerprintOf(*head));
}

base::Result<std::optional<OpenFile>> FindIdentity(const std::string& dir, uint64_t device,
                                                   uint64_t inode) {
  auto listed = EntryNames(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string>& names = *listed;
  // readdir gives no fixed order. Sorting makes the first name win when several hard links share
  // the identity.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    // Only the identity is compared here; nothing but the match is opened.
    auto st = base::Lstat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (static_cast<uint64_t>(st->st_dev) != device || static_cast<uint64_t>(st->st_ino) != inode) {
      continue;
    }
    auto file = OpenRegular(path);
    // The name may have passed to another file since the Lstat, so the opened file's identity is
    // compared too. A mismatch or a failed open moves on to the next name.
    if (file && file->device == device && file->inode == inode) {
      return std::optional<OpenFile>(std::move(*file));
    }
  }
  return std::optional<OpenFile>();
}

}  // namespace skelmir::tailer

namespace skelmir::tailer {

base::Result<std::vector<RotatedSibling>> ListRotatedSiblings(const std::string& dir,
                                                              std::string_view base) {
  auto names = EntryNames(dir);
  if (!names) return base::Fail(names.error());
  // "access.log" rotates as "access.log.1", "access.log-20260102" (base,
  // separator, digits) or "access-2026-01-02T03-04-05.000.log" (stem, dash,
  // digits, extension).
  size_t dot = base.rfind('.');
  // "access.log" splits into "access" and ".log". A name with no dot, or with its last dot in
  // front as in ".log", is all stem; its empty extension rules out the stamped form below.
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot);
  std::string_view ext = stem.size() == base.size() ? std::string_view() : base.substr(dot);
  const std::string numbered_prefixes[] = {std::string(base) + ".", std::string(base) + "-",
                                           std::string(base) + "_"};
  const std::string stamped_prefix = std::string(stem) + "-";
  std::vector<RotatedSibling> out;
  for (const std::string& name : *names) {
    RotatedSibling sibling{.name = name, .uncompressed_name = name};
    for (std::string_view suffix : kCompressionSuffixes) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        sibling.uncompressed_name.resize(name.size() - suffix.size());
        sibling.compressed = true;
        break;
      }
    }
    // A view into `sibling`, good only until `sibling` is moved into `out`.
    std::string_view plain = sibling.uncompressed_name;
    bool numbered = false;
    for (const std::string& prefix : numbered_prefixes) {
      numbered = numbered || StartsWithDigitAfter(plain, prefix);
    }
    // "access-2026.log" passes with 15 > 6 + 1 + 4: something must stand between the dash and the
    // extension.
    bool stamped = !ext.empty() && StartsWithDigitAfter(plain, stamped_prefix) &&
                   plain.ends_with(ext) && plain.size() > stem.size() + 1 + ext.size();
    if (!numbered && !stamped) continue;
    // "access.log.3.gz" gets generation 3. "access.log.3.old" is still a sibling, but with more
    // than digits after the dot it keeps -1.
    if (StartsWithDigitAfter(plain, numbered_prefixes[0])) {
      std::string_view digits = plain.substr(numbered_prefixes[0].size());
      auto generation = base::ParseInt64(digits);
      if (digits.find_first_not_of("0123456789") == std::string_view::npos && generation) {
        sibling.generation = *generation;
      }
    }
    auto st = base::Lstat(base::JoinPath(dir, name));
    // A sibling gone since the listing is skipped; it does not fail the call.
    if (!st || !S_ISREG(st->st_mode)) continue;
    sibling.device = static_cast<uint64_t>(st->st_dev);
    sibling.inode = static_cast<uint64_t>(st->st_ino);
    sibling.size = static_cast<int64_t>(st->st_size);
    sibling.mod_time = base::Time::Unix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    sibling.change_ns = static_cast<int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec;
    out.push_back(std::move(sibling));
  }
  return out;
}

}  // namespace skelmir::tailer

/*
 * Reads a configuration file under a file policy and hands its JSON to a decoder supplied by the
 * caller. LoadStrict applies CheckFile twice, first to the path and then to the opened descriptor,
 * before any content is read. The decoder is expected to walk objects with ReadConfigObject, which
 * rejects names it was not given. SystemdCredentialPolicy builds the policy for files delivered
 * through CREDENTIALS_DIRECTORY.
 */
#include "config/strict_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/fold.h"
#include "base/json_scan.h"
#include "base/format.h"
#include "base/text.h"

namespace skelmir::config {
namespace {

// A set credentials_dir swaps the plain 0600 rule for three others: direct parent, a choice of
// modes, and owner. require_root is independent and applies on top of either.
base::Status CheckFile(std::string_view path, const struct stat& st, const FilePolicy& policy) {
  if (!S_ISREG(st.st_mode)) return base::Fail("configuration must be a regular non-symlink file");
  const mode_t perm = st.st_mode & 0777;
  if (!policy.credentials_dir.empty()) {
    // A text comparison, which works because LoadStrict requires a clean path and
    // SystemdCredentialPolicy a clean directory.
    if (base::Dir(path) != policy.credentials_dir) {
      return base::Fail("runtime credential must be a direct child of CREDENTIALS_DIRECTORY");
    }
    if (perm != 0400 && perm != 0440 && perm != 0600) {
      return base::Fail(base::Sprintf("runtime credential mode must be 0400, 0440, or 0600, got %s",
                                      base::FormatMode(perm).c_str()));
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return base::Fail("runtime credential must be owned by root or the service user");
    }
  } else if (perm != 0600) {
    return base::Fail(base::Sprintf("configuration mode must be 0600, got %s",
                                    base::FormatMode(perm).c_str()));
  }
  if (policy.require_root && st.st_uid != 0) {
    return base::Fail("configuration must be owned by root");
  }
  return base::Ok();
}

}  // namespace

base::Result<FilePolicy> SystemdCredentialPolicy() {
  const char* env = std::getenv("CREDENTIALS_DIRECTORY");
  if (env == nullptr || env[0] == '\0') return base::Fail("CREDENTIALS_DIRECTORY is not set");
  std::string dir(env);
  if (!base::IsCleanAbsolute(dir)) {
    return base::Fail("CREDENTIALS_DIRECTORY must be an absolute clean path");
  }
  // Lstat does not follow a final symlink, so a link to a directory fails the test below.
  auto st = base::Lstat(dir);
  if (!st) return base::Fail(base::Wrap("inspect CREDENTIALS_DIRECTORY", st.error()));
  if (!S_ISDIR(st->st_mode)) {
    return base::Fail("CREDENTIALS_DIRECTORY must be a non-symlink directory");
  }
  return FilePolicy{.require_root = false, .credentials_dir = std::move(dir)};
}

base::Status LoadStrict(std::string_view path, const FilePolicy& policy,
                        const std::function<base::Status(const base::JsonValue&)>& decode) {
  if (!base::IsCleanAbsolute(path)) {
    return base::Fail("configuration path must be absolute and clean");
  }
  auto st = base::Lstat(path);
  if (!st) return base::Fail(base::Wrap("inspect configuration", st.error()));
  if (auto ok = CheckFile(path, *st, policy); !ok) return ok;

  // Read through a descriptor opened without following links and check it
  // is still the file inspected above, so a swapped path is never read.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // The path was no link when inspected, so one found now appeared in between. It gets the same
    // message as a link seen at the start.
    if (fd.error().Is(base::ErrSymlink)) {
      return base::Fail("configuration must be a regular non-symlink file");
    }
    return base::Fail(base::Wrap("read configuration", fd.error()));
  }
  auto opened = base::Fstat(fd->get(), path);
  if (!opened) return base::Fail(base::Wrap("read configuration", opened.error()));
  // Device and inode together identify a file, whatever its path now leads to.
  if (opened->st_dev != st->st_dev || opened->st_ino != st->st_ino) {
    return base::Fail("configuration must be a regular non-symlink file");
  }
  // The same inode may have had its mode or owner changed since the first check.
  if (auto ok = CheckFile(path, *opened, policy); !ok) return ok;
  auto text = base::ReadBounded(fd->get(), static_cast<size_t>(-2), path);
  if (!text) return base::Fail(base::Wrap("read configuration", text.error()));

  std::string_view all = *text;
  // Splits off the first value so leftovers can be judged later: for {"schema":1}} it is 12 bytes
  // long and one brace remains. If no length is found, the whole text goes to the parser.
  const size_t end = base::FirstJsonValueLength(all).value_or(all.size());
  auto doc = base::JsonDocument::Parse(all.substr(0, end));
  if (!doc) return base::Fail(base::Wrap("decode configuration", doc.error()));
  // Decoding comes before the trailing-data check, so an unknown member is reported first when
  // both are wrong.
  if (auto ok = decode(doc->root()); !ok) {
    return base::Fail(base::Wrap("decode configuration", ok.error()));
  }
  if (!base::IsJsonSpaceOnly(all.substr(end))) {
    return base::Fail("configuration must contain exactly one JSON value");
  }
  return base::Ok();
}

base::Status ReadConfigObject(const base::JsonValue& value,
                              const std::vector<base::JsonMember>& members) {
  if (value.type() != base::JsonType::kObject) {
    return base::Fail(base::Error::WithCause("json: cannot decode a non-object value here",
                                             base::ErrJsonType));
  }
  return value.ForEachMember([&](std::string_view name, const base::JsonValue& member) {
    // An exact name wins over one that differs in case, wherever they stand in the list. Case
    // folding is tried when no exact name exists, and then the first match in list order is taken.
    const base::JsonMember* match = nullptr;
    for (const base::JsonMember& m : members) {
      if (m.name == name) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      for (const base::JsonMember& m : members) {
        if (base::EqualFold(m.name, name)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr) {
      return base::Status(base::Fail(base::Error::WithCause(
          "json: unknown field " + base::Quote(name), base::ErrJsonUnknownMember)));
    }
    // Placed after the lookup, so an unknown name is refused even when its value is null. For a
    // known name, null leaves whatever an earlier member stored.
    if (member.IsNull()) return base::Ok();
    return match->handler(member);
  });
}

}  // namespace skelmir::config

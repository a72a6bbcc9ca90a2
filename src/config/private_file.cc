/*
 * Reads and creates one-member JSON files that hold a secret. Loading goes through LoadValue and
 * then tests the text; writing applies the same test first and only then calls WritePrivateJson,
 * so a bad value never touches the disk. The Web Push key alone changes form on the way, being raw
 * bytes in memory and base64url in the file.
 */
#include "config/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/p256.h"

namespace skelmir::config {
namespace {

using base::Fail;

bool HasBlank(std::string_view value) {
  return value.find_first_of(" \t\r\n") != std::string_view::npos;
}

// Tests only length, prefix and blanks; the parts after the prefix are not taken apart.
bool ValidCredential(std::string_view v) {
  return v.size() >= 48 && v.size() <= 512 && v.starts_with("skl1.") && !HasBlank(v);
}

// The length 70 is the 6 characters of "skle1." plus 64 more, whose alphabet is not checked here.
bool ValidEnrollmentToken(std::string_view v) {
  return v.size() == 70 && v.starts_with("skle1.") && !HasBlank(v);
}

// The 32 key bytes of an unpadded base64url text, or nothing.
std::optional<std::string> DecodeKey(std::string_view text) {
  auto bytes = base::Base64UrlDecode(text);
  // Text that decodes well can still be refused, for example when it gives 31 bytes or 32 zero
  // bytes.
  if (!bytes || !base::IsP256PrivateScalar(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Reads the one-member object `{"<member>": "..."}` strictly.
base::Result<std::string> LoadValue(std::string_view path, const FilePolicy& policy,
                                    std::string_view member) {
  std::string value;
  // The callback fills value while the file is being read, so value is returned only after the
  // whole read has succeeded.
  auto ok = LoadStrict(path, policy, [&](const base::JsonValue& root) {
    return ReadConfigObject(root, {{member, base::JsonInto(&value)}});
  });
  if (!ok) return Fail(ok.error());
  return value;
}

base::Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked, so the loop drops what was taken and continues with
    // the rest; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::ErrnoError("write", "", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates `path` new holding the one-member object and a newline. The file
// is created relative to the parent directory opened without following
// links, so neither a swapped directory nor a link at the path is written
// through.
base::Status WritePrivateJson(std::string_view path, std::string_view member,
                              std::string_view value) {
  if (path.empty() || !base::IsCleanAbsolute(path)) {
    return Fail("secret output path must be absolute and clean");
  }
  const std::string dir = base::Dir(path);
  const std::string name = base::Base(path);
  int raw_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat dir_st {};
  // The root path has no file name to create, and testing it here lets the descriptor opened for
  // it be closed on the same branch.
  if (raw_dir < 0 || ::fstat(raw_dir, &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || path == "/") {
    if (raw_dir >= 0) ::close(raw_dir);
    return Fail("secret output directory must be an existing non-symlink directory");
  }
  base::UniqueFd dir_fd(raw_dir);

  // O_EXCL refuses any existing entry, even a dangling link, so a secret already stored there
  // survives.
  int raw = ::openat(dir_fd.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    return Fail(base::Wrap("create secret output", base::ErrnoError("open", path, errno)));
  }
  base::UniqueFd fd(raw);

  std::string data;
  base::JsonWriter w(data);
  w.BeginObject();
  w.StringMember(member, value);
  w.EndObject();
  data += '\n';
  // From here written keeps the first failure and the later steps are skipped, leaving one place
  // for cleanup.
  base::Status written = w.status();
  // The umask may have removed bits at creation, so the exact mode is set before the secret is
  // written.
  if (written && ::fchmod(fd.get(), 0600) != 0) {
    written = Fail(base::ErrnoError("chmod", path, errno));
  }
  if (written) written = WriteAllFd(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = Fail(base::ErrnoError("sync", path, errno));
  if (written) {
    // Closing can report a late write error, so on the success path its result counts too.
    written = fd.Close(path);
  } else {
    fd.reset();
  }
  if (!written) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    // The partial file has been removed by now; if it stayed, O_EXCL would make a retry fail.
    return Fail(base::Wrap("write secret output", written.error()));
  }
  // Syncing the file does not make its directory entry durable, so the directory is synced as
  // well.
  if (::fsync(dir_fd.get()) != 0) return Fail(base::ErrnoError("sync", dir, errno));
  return dir_fd.Close(dir);
}

}  // namespace

base::Result<std::string> LoadCredential(std::string_view path, const FilePolicy& policy) {
  auto value = LoadValue(path, policy, "credential");
  if (!value) return value;
  if (!ValidCredential(*value)) return Fail("credential file contains an invalid source credential");
  return value;
}

base::Status WriteCredential(std::string_view path, std::string_view credential) {
  if (!ValidCredential(credential)) return Fail("invalid source credential");
  return WritePrivateJson(path, "credential", credential);
}

base::Result<std::string> LoadEnrollmentToken(std::string_view path, const FilePolicy& policy) {
  auto value = LoadValue(path, policy, "enrollment_token");
  if (!value) return value;
  if (!ValidEnrollmentToken(*value)) return Fail("enrollment file contains an invalid token");
  return value;
}

base::Status WriteEnrollmentToken(std::string_view path, std::string_view token) {
  if (!ValidEnrollmentToken(token)) return Fail("invalid enrollment token");
  return WritePrivateJson(path, "enrollment_token", token);
}

base::Result<std::string> LoadWebPushPrivateKey(std::string_view path, const FilePolicy& policy) {
  auto value = LoadValue(path, policy, "private_key");
  if (!value) return value;
  auto key = DecodeKey(*value);
  if (!key) return Fail("web push private key file is invalid");
  return std::move(*key);
}

base::Status WriteWebPushPrivateKey(std::string_view path, std::string_view key) {
  if (!base::IsP256PrivateScalar(key)) return Fail("invalid web push private key");
  // The 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  return WritePrivateJson(path, "private_key", base::Base64UrlEncode(key));
}

}  // namespace skelmir::config

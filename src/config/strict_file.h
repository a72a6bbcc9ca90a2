// The strict private-file reader shared by the configuration files and the
// private single-value files, and the file policy for files supplied by a
// service manager's credentials directory.
//
//   auto policy = FilePolicy{.require_root = true};
//   Status st = LoadStrict(path, policy, [&](const base::JsonValue& root) {
//     return ReadConfigObject(root, {{"schema", base::JsonInto(&schema)}});
//   });
//
// A file passes when its path is absolute and clean, it is a regular file
// (never a symbolic link) of mode 0600 (or, directly inside the credentials
// directory, 0400, 0440 or 0600 owned by root or the effective user), owned
// by root when required, and holds exactly one JSON value that the decoder
// accepts. Messages speak of "configuration" whatever the file holds.
// Thread-safe (touches only the file system and the environment).
#ifndef SKELMIR_CONFIG_STRICT_FILE_H_
#define SKELMIR_CONFIG_STRICT_FILE_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

namespace skelmir::config {

struct FilePolicy {
  bool require_root = false;
  // Absolute clean directory of service-manager credentials, or empty.
  std::string credentials_dir;
};

// The policy for files read from $CREDENTIALS_DIRECTORY: no root ownership
// required, files directly inside that directory. Errors:
// "CREDENTIALS_DIRECTORY is not set", "CREDENTIALS_DIRECTORY must be an
// absolute clean path", "inspect CREDENTIALS_DIRECTORY: <cause>",
// "CREDENTIALS_DIRECTORY must be a non-symlink directory".
base::Result<FilePolicy> SystemdCredentialPolicy();

// Checks and reads `path` under `policy`, then hands the single JSON value to
// `decode`. Errors, in the order tested: "configuration path must be
// absolute and clean", "inspect configuration: <cause>", "configuration must
// be a regular non-symlink file", "runtime credential must be a direct child
// of CREDENTIALS_DIRECTORY", "runtime credential mode must be 0400, 0440, or
// 0600, got 0644", "runtime credential must be owned by root or the service
// user", "configuration mode must be 0600, got 0640", "configuration must be
// owned by root", "read configuration: <cause>", "decode configuration:
// <cause>" (a syntax error of the first value or the decoder's own error),
// "configuration must contain exactly one JSON value".
base::Status LoadStrict(std::string_view path, const FilePolicy& policy,
                        const std::function<base::Status(const base::JsonValue&)>& decode);

// Reads an object whose member names match the declared ones without regard
// to letter case (Unicode simple folding), preferring an exact match; the
// last of repeated members wins and `null` leaves a member unset. An
// undeclared member fails with `json: unknown field "<name>"`.
base::Status ReadConfigObject(const base::JsonValue& value,
                              const std::vector<base::JsonMember>& members);

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_STRICT_FILE_H_

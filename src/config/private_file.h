// Private single-value files: the agent's source credential, a one-time
// enrollment token and the Web Push private key, each a compact JSON object
// with one member and a newline:
//   {"credential":"skl1.<source>.<secret>"}
//   {"enrollment_token":"skle1.<64 hex>"}
//   {"private_key":"<43 characters of unpadded base64url>"}
//
// Readers go through the strict reader (strict_file.h) and then test the
// value: "credential file contains an invalid source credential",
// "enrollment file contains an invalid token", "web push private key file
// is invalid". Writers test the value first ("invalid source credential",
// "invalid enrollment token", "invalid web push private key"), then create
// the file new at its final path with mode 0600 whatever the umask, never
// replacing anything:
//   "secret output path must be absolute and clean"
//   "secret output directory must be an existing non-symlink directory"
//   "create secret output: <cause>"   (anything already at the path)
//   "write secret output: <cause>"    (the new file is removed again)
// A failure to open or sync the directory afterwards is returned with its
// own text and the complete file stays. No message includes the value.
// Thread-safe (touches only the file system).
#ifndef SKELMIR_CONFIG_PRIVATE_FILE_H_
#define SKELMIR_CONFIG_PRIVATE_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/strict_file.h"

namespace skelmir::config {

base::Result<std::string> LoadCredential(std::string_view path, const FilePolicy& policy);
base::Status WriteCredential(std::string_view path, std::string_view credential);

base::Result<std::string> LoadEnrollmentToken(std::string_view path, const FilePolicy& policy);
base::Status WriteEnrollmentToken(std::string_view path, std::string_view token);

// The key as its 32 raw scalar bytes.
base::Result<std::string> LoadWebPushPrivateKey(std::string_view path, const FilePolicy& policy);
base::Status WriteWebPushPrivateKey(std::string_view path, std::string_view key);

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_PRIVATE_FILE_H_

// Private secret files: one-line files through which operator commands hand
// passwords and invitation tokens to people.
//
// A secret file is a regular file (never a symbolic link) with permission
// bits exactly 0600 holding the value and a newline. Files are created new
// at their final path (never replacing anything), synced together with their
// directory, and removed again when any later step fails. Reads open the file
// without following links, check the open descriptor and refuse a value
// longer than the writer produces (1024 bytes before the line ending).
// Writing and removing open the parent directory once, refusing a link, and
// act relative to that descriptor, so a directory swapped for a link midway
// cannot redirect them. Thread-safe (only the file system is touched).
#ifndef SKELMIR_IDENTITY_SECRET_FILE_H_
#define SKELMIR_IDENTITY_SECRET_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::identity {

inline constexpr size_t kMaxSecretBytes = 1024;

// The value of the secret file at `path` (absolute and clean), without its
// final LF and then CR. With `require_root` the file must be owned by uid 0.
base::Result<std::string> ReadSecret(std::string_view path, bool require_root);

// Creates `path` holding `value` (1 to 1024 bytes without NUL, CR or LF) and
// a newline, mode 0600. The parent must be an existing real directory.
base::Status WriteSecret(std::string_view path, std::string_view value);

// Removes a well-formed secret file (every check of ReadSecret applies) and
// syncs its directory, which must be a real directory, not a link
// ("identity: remove secret file: <cause>").
base::Status RemoveSecret(std::string_view path, bool require_root);

}  // namespace skelmir::identity

#endif  // SKELMIR_IDENTITY_SECRET_FILE_H_

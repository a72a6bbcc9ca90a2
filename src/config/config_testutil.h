// Helpers for the configuration tests: private files with chosen modes and
// owners, and a valid server configuration to vary.
#ifndef SKELMIR_CONFIG_CONFIG_TESTUTIL_H_
#define SKELMIR_CONFIG_CONFIG_TESTUTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace skelmir::config {

// A valid server configuration whose data directory is `data_dir`; `extra`
// is spliced in as further members (",\"k\":v" form, may be empty).
std::string ValidServerJson(std::string_view data_dir, std::string_view extra = "");

// Writes `content` to `path` with exactly `mode`, owned by `uid` when it is
// not -1 (the tests run as root where they change owners).
void WriteTestFile(const std::string& path, std::string_view content, mode_t mode = 0600,
                   uid_t uid = static_cast<uid_t>(-1));

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_CONFIG_TESTUTIL_H_

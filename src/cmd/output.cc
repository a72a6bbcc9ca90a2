/*
 * Writes text to a descriptor in full, or returns the system's error text.
 */
#include "cmd/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"

namespace skelmir::cmd {

base::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Sprintf("write output: %s", std::strerror(errno)));
    }
    // One write may accept only part of the text; the loop continues with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status PrintLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  return WriteAll(STDOUT_FILENO, out);
}

}  // namespace skelmir::cmd

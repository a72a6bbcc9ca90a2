// Standard output and error for the commands: whole writes that report a
// failure (a closed pipe must not pass for success).
#ifndef SKELMIR_CMD_OUTPUT_H_
#define SKELMIR_CMD_OUTPUT_H_

#include <string_view>

#include "base/error.h"

namespace skelmir::cmd {

// Writes all of `text` to the descriptor, retrying after interruptions.
base::Status WriteAll(int fd, std::string_view text);

// Writes `line` and a newline to standard output in one write.
base::Status PrintLine(std::string_view line);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_OUTPUT_H_

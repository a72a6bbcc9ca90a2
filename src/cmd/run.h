// The executable's entry: picks a command by the first argument and turns its
// result into the exit status and the single failure line.
#ifndef SKELMIR_CMD_RUN_H_
#define SKELMIR_CMD_RUN_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace skelmir::cmd {

// Runs the command named by args[0] with the remaining arguments. What a
// command prints on success goes to standard output; its error is returned
// unchanged.
base::Status Run(const std::vector<std::string>& args);

// Calls Run; on failure writes "skelmir: <error>\n" to standard error and
// returns exit status 1, otherwise 0.
int Main(const std::vector<std::string>& args);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_RUN_H_

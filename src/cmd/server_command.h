// The long-running commands: `server` (server_command.cc) and the
// deployment candidate (candidate_command.cc). Each runs in the foreground
// until SIGINT or SIGTERM and returns its failure unchanged.
#ifndef SKELMIR_CMD_SERVER_COMMAND_H_
#define SKELMIR_CMD_SERVER_COMMAND_H_

#include <string_view>

#include "base/error.h"
#include "cmd/commands.h"

namespace skelmir::cmd {

// `server [-config=...]`: loads the configuration, opens the data directory,
// serves HTTP with the background jobs and stops cleanly on a signal.
base::Status ServerCommand(const Args& args);

// `vorn-candidate`: the fixed answers on 0.0.0.0:8093.
base::Status CandidateCommand(const Args& args);
// The same on the loopback address `listen` (the environment's value):
// "SKELMIR_VORN_CANDIDATE_LISTEN must be a loopback IP address with a
// nonzero port" when it is anything else.
base::Status CandidateFromEnvironment(std::string_view listen);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_SERVER_COMMAND_H_

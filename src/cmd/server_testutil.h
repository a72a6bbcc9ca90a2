// Long-running commands under test: the built executable started in the
// background, stopped with a signal and reaped, with what it wrote to
// standard error.
#ifndef SKELMIR_CMD_SERVER_TESTUTIL_H_
#define SKELMIR_CMD_SERVER_TESTUTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/commands_testutil.h"

namespace skelmir::cmd {

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

// The test server configuration over `data_dir`, listening on
// 127.0.0.1:`port`.
std::string ServerJsonOnPort(const std::string& data_dir, uint16_t port);

class BackgroundSkelmir {
 public:
  // Starts the executable with `args` and `env` (as RunSkelmir); standard
  // output and error go to files in `scratch`.
  BackgroundSkelmir(const std::string& scratch, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  // Kills the process if it is still running.
  ~BackgroundSkelmir();
  BackgroundSkelmir(const BackgroundSkelmir&) = delete;
  BackgroundSkelmir& operator=(const BackgroundSkelmir&) = delete;

  // Waits up to `timeout_ms` until `port` on 127.0.0.1 accepts connections;
  // false when it does not or the process ended first. The default bound
  // leaves room for a sanitized build on a loaded machine.
  bool WaitListening(uint16_t port, int timeout_ms = 120000);
  void Signal(int sig);
  // Waits up to `timeout_ms` for the process to end and returns its status
  // and output; status -1 (and the process killed) on timeout.
  Outcome Wait(int timeout_ms = 120000);
  bool Running();
  // The process, while it runs.
  pid_t pid() const { return pid_; }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_SERVER_TESTUTIL_H_

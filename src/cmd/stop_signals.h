// StopSignals: SIGINT and SIGTERM caught for the lifetime of the object,
// for the long-running commands (the server and the candidate server).
//
//   StopSignals signals;
//   if (auto ok = signals.Install(); !ok) return ok;
//   ... start serving ...
//   signals.Wait();  // returns at the first SIGINT or SIGTERM
//
// While installed, the two signals no longer end the process; later signals
// have no further effect. Destruction (or Restore) puts the previous
// dispositions back. One instance at a time per process; Wait is called by
// the owner's thread only.
#ifndef SKELMIR_CMD_STOP_SIGNALS_H_
#define SKELMIR_CMD_STOP_SIGNALS_H_

#include <signal.h>

#include "base/error.h"
#include "base/files.h"

namespace skelmir::cmd {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { Restore(); }

  // Fails with the system's error when the pipe or a handler cannot be set
  // up, or when another instance is installed.
  base::Status Install();
  // Blocks until a signal has arrived since Install.
  void Wait();
  // Idempotent.
  void Restore();

 private:
  bool installed_ = false;
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_STOP_SIGNALS_H_

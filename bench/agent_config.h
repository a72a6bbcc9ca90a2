// The agent configuration the agent benchmarks run with.
#ifndef SKELMIR_BENCH_AGENT_CONFIG_H_
#define SKELMIR_BENCH_AGENT_CONFIG_H_

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "config/agent_config.h"
#include "spool/spool.h"

namespace skelmir::bench {

// An agent with no sources that spools under `root` (the largest quota, 72 h
// of age) for a server it never reaches, in batches of `batch_records`.
inline config::Agent SpoolingAgentConfig(const std::string& root, int64_t batch_records) {
  config::Agent cfg;
  cfg.server_url = "https://example.net";
  cfg.spool_dir = root + "/spool";
  cfg.state_file = root + "/spool/state.json";
  cfg.max_spool_bytes = spool::kMaxQuotaBytes;
  cfg.max_spool_age = 72 * base::kHour;
  cfg.batch_records = batch_records;
  return cfg;
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_AGENT_CONFIG_H_

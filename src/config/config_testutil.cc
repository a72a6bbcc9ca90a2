/*
 * Builds a server configuration as text and writes test files with a chosen mode and owner.
 */
#include "config/config_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace skelmir::config {

std::string ValidServerJson(std::string_view data_dir, std::string_view extra) {
  std::string out = R"({"schema":1,"listen":"127.0.0.1:8080","public_url":"https://obs.example.com",)";
  out += R"("data_dir":")" + std::string(data_dir) + R"(","max_body_bytes":1048576,)";
  out += R"("session_lifetime":"12h","query":{"max_duration":"5s","max_rows":1000,)";
  out += R"("max_scanned_bytes":1000000,"max_memory_bytes":1000000},)";
  out += R"("retention":{"raw_logs_days":7,"raw_traces_days":7,"raw_metrics_days":7,)";
  out += R"("cold_raw_days":30,"delete_cold_raw":false,"metric_rollups_days":30,"evidence_days":30})";
  out += extra;
  out += "}\n";
  return out;
}

void WriteTestFile(const std::string& path, std::string_view content, mode_t mode, uid_t uid) {
  ::unlink(path.c_str());
  {
    // The inner scope closes the stream, flushing the content, before the mode is set.
    std::ofstream f(path, std::ios::binary);
    f << content;
    ASSERT_TRUE(f.good()) << path;
  }
  // Creation is subject to the umask, so the mode is set explicitly afterwards.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  // A uid of -1 skips the owner change; the -1 group leaves the group alone.
  if (uid != static_cast<uid_t>(-1)) {
    ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
  }
}

}  // namespace skelmir::config

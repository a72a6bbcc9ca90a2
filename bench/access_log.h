// Web-server access-log lines for the agent benchmarks that tail a log.
#ifndef SKELMIR_BENCH_ACCESS_LOG_H_
#define SKELMIR_BENCH_ACCESS_LOG_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace skelmir::bench {

// The `i`th line of an access log as the web server writes it (nested
// request, headers as lists; about 600 bytes), stamped `ts`: seconds since
// the epoch with their fraction, as text.
inline std::string AccessLogLine(const std::string& ts, int64_t i) {
  char line[1024];
  int n = std::snprintf(
      line, sizeof line,
      R"({"level":"info","ts":%s,"logger":"http.log.access.log0","msg":"handled request",)"
      R"("request":{"remote_ip":"203.0.113.%d","remote_port":"5%04d","client_ip":"203.0.113.%d",)"
      R"("proto":"HTTP/2.0","method":"GET","host":"shop.example.com","uri":"/api/items/%d?page=%d&sort=price",)"
      R"("headers":{"User-Agent":["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"],)"
      R"("Accept":["application/json"],"Referer":["https://shop.example.com/catalog"],)"
      R"("X-Request-Id":["req-%08llx"]}},"bytes_read":0,"user_id":"","duration":0.00%04d,)"
      R"("size":%d,"status":%d,"resp_headers":{"Content-Type":["application/json"]}})"
      "\n",
      ts.c_str(), static_cast<int>(i % 250), static_cast<int>(i % 10000),
      static_cast<int>(i % 250), static_cast<int>(i % 100000), static_cast<int>(i % 7),
      static_cast<unsigned long long>(i), static_cast<int>(i % 10000),
      512 + static_cast<int>(i % 4096), i % 50 == 0 ? 500 : 200);
  return std::string(line, static_cast<size_t>(n));
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_ACCESS_LOG_H_

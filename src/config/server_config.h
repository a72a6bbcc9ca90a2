// The server configuration file: one private JSON file (schema 1) read by the
// server and by every operator command.
//
//   auto cfg = LoadServer("/etc/dovrane-skelmir/server.json", {.require_root = true});
//   if (!cfg) return Fail(cfg.error());
//   Open(cfg->data_dir) ...
//
// LoadServer reads the file with the strict reader (strict_file.h; member
// names match without regard to case), then validates the keys in a fixed
// order and returns the first failure's message:
//   "unsupported server configuration schema 2", "listen is required",
//   "public_url must be an absolute HTTPS origin", "data_dir must be an
//   absolute clean path", "max_body_bytes must be between 1024 and
//   67108864", "max_concurrent_ingest must be between 1 and 64",
//   "session_lifetime must be between 5m and 720h", "query.max_rows must be
//   between 1 and 100000", "query byte limits must be positive",
//   "query.max_duration must be between 1ms and 1m", the retention rule's
//   messages (storage::RetentionPolicy::Validate),
//   "adaptive_projection.lease_grace must be between 5s and 5m",
//   "adaptive_projection.observed_streams must contain between 1 and 64
//   entries", "adaptive_projection.observed_streams[1] is invalid" /
//   "... is duplicated", "web_push.private_key_file must be an absolute clean
//   path", the subject rule's messages, "web_push.queue_capacity must be
//   between 1 and 1024", "web_push.request_timeout must be between 1s and
//   30s", then the Web Push key file's own errors (private_file.h).
// Every bound is inclusive. The record is immutable once returned.
#ifndef SKELMIR_CONFIG_SERVER_CONFIG_H_
#define SKELMIR_CONFIG_SERVER_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/strict_file.h"
#include "storage/retention_policy.h"

namespace skelmir::config {

inline constexpr char kDefaultServerConfigPath[] = "/etc/dovrane-skelmir/server.json";

struct QueryLimits {
  std::string max_duration_text;  // "max_duration"
  base::Duration max_duration = 0;
  int64_t max_rows = 0;
  int64_t max_scanned_bytes = 0;
  int64_t max_memory_bytes = 0;
};

struct ObservedStream {
  std::string source_id;
  std::string stream_id;
  std::string signal;
};

struct AdaptiveProjection {
  std::string lease_grace_text;  // "lease_grace"
  base::Duration lease_grace = 0;
  std::vector<ObservedStream> observed_streams;
};

struct WebPush {
  std::string private_key_file;
  std::string subject;
  int64_t queue_capacity = 0;
  std::string request_timeout;  // duration text
  base::Duration timeout = 0;
  std::string private_key;  // the 32-byte P-256 scalar read from private_key_file
};

struct Server {
  int64_t schema = 0;
  std::string listen;
  std::string public_url;
  std::string data_dir;
  int64_t max_body_bytes = 0;
  int64_t max_concurrent_ingest = 0;  // 8 when absent or 0
  std::string session_lifetime_text;  // "session_lifetime"
  base::Duration session_lifetime = 0;
  QueryLimits query;
  storage::RetentionPolicy retention;
  std::optional<AdaptiveProjection> adaptive_projection;
  std::optional<WebPush> web_push;
};

// Reads and validates the server configuration at `path` under `policy`.
base::Result<Server> LoadServer(std::string_view path, const FilePolicy& policy);

// The VAPID subject rule: 8 to 512 bytes without space, tab, CR or LF, a URL
// without query or fragment ("web_push.subject is invalid"); a mailto
// address with an "@" or an https URL with a host and no user information
// ("web_push.subject must be a mailto address or HTTPS URL").
base::Status ValidateWebPushSubject(std::string_view subject);

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_SERVER_CONFIG_H_

// One HTTP exchange over libcurl with the agent's fixed rules: a 30 second
// limit for the whole exchange, no redirects (a redirect answer is a
// transport failure "redirect refused"), and a response body read through a
// 64 KiB limit (later bytes are never read).
//
// Thread-safe: every call uses its own curl handle.
#ifndef SKELMIR_AGENTCLIENT_EXCHANGE_H_
#define SKELMIR_AGENTCLIENT_EXCHANGE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace skelmir::agentclient {

inline constexpr size_t kMaxAnswerBytes = 65536;

// How requests reach the server. The default uses the system's trust roots
// and HTTP/2 where the server offers it.
struct Transport {
  bool http1_only = false;
  // A PEM bundle of trusted certificate authorities in place of the
  // system's; empty for the bundle named by SSL_CERT_FILE when that is
  // set, else the system roots.
  std::string ca_file;
};

// The transport of the agent configuration's "http1" protocol.
Transport Http1Transport();

struct Request {
  std::string method;  // "POST" or "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;  // at most kMaxAnswerBytes
};

// Performs the exchange. A failure is a transport failure; its message is
// the transport's own cause text.
base::Result<Response> Exchange(const base::Context& ctx, const Transport& transport,
                                const Request& request);

// Global libcurl set-up; safe to call more than once. Exchange calls it.
void InitCurl();

}  // namespace skelmir::agentclient

#endif  // SKELMIR_AGENTCLIENT_EXCHANGE_H_

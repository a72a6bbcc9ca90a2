// A one-request-at-a-time HTTPS server on loopback for the client's tests,
// with a self-signed certificate for 127.0.0.1 made by openssl(1) at start.
#ifndef SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_
#define SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace skelmir::agentclient::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Builds a complete answer with Content-Length and Connection: close.
std::string HttpAnswer(int status, std::string_view body, std::string_view extra_headers = "");

class TlsServer {
 public:
  using Handler = std::function<std::string(const CapturedRequest&)>;
  explicit TlsServer(Handler handler);
  ~TlsServer();

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const std::string& ca_file() const { return cert_file_; }
  std::vector<CapturedRequest> requests();

 private:
  void Serve();
  testutil::ScopedTempDir dir_;
  std::string cert_file_;
  std::string key_file_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace skelmir::agentclient::testing

#endif  // SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_

// An HTTPS/1.1 server on loopback for the client's tests and benchmarks,
// with a self-signed certificate for 127.0.0.1 made by openssl(1) at start
// (trusted through ca_file()). It offers no ALPN protocol, so clients speak
// HTTP/1.1.
//
// Each connection is served on a thread of its own, one request after the
// other; the handler's calls never overlap. A connection stays open after
// an answer unless the answer says "Connection: close", so a client may
// keep it. A set-up failure prints its cause and aborts: nothing can run
// without the server. Thread-safe.
#ifndef SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_
#define SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skelmir::agentclient::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A complete answer with Content-Length and "Connection: close".
std::string HttpAnswer(int status, std::string_view body, std::string_view extra_headers = "");

// The same answer without "Connection: close": the connection stays open.
std::string KeptAnswer(int status, std::string_view body, std::string_view extra_headers = "");

// A handler's answer that closes the connection without answering, as a
// server does that closed a kept connection just as a request arrived. The
// request is not recorded.
inline constexpr std::string_view kCloseWithoutAnswer = "";

class TlsServer {
 public:
  using Handler = std::function<std::string(const CapturedRequest&)>;
  explicit TlsServer(Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const std::string& ca_file() const { return cert_file_; }
  // The requests answered so far, in order.
  std::vector<CapturedRequest> requests();
  // The connections accepted so far.
  int connections();

  // Closes every open connection at once (TCP close without a TLS alert),
  // as a front closes its idle connections, and returns when they are
  // closed. Meant for moments without a request in progress.
  void CloseConnections();

 private:
  void Accept();
  void Serve(int fd);

  std::string dir_;
  std::string cert_file_;
  std::string key_file_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::mutex handler_mu_;  // one handler call at a time
  std::mutex mu_;
  std::condition_variable closed_;
  bool stop_ = false;                      // guarded by mu_
  int accepted_ = 0;                       // guarded by mu_
  std::set<int> open_fds_;                 // guarded by mu_
  std::vector<CapturedRequest> requests_;  // guarded by mu_
  std::vector<std::thread> serving_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace skelmir::agentclient::testing

#endif  // SKELMIR_AGENTCLIENT_TLS_SERVER_TESTUTIL_H_

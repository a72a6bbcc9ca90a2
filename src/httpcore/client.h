// Client: a minimal blocking HTTP/1.1 client over one loopback connection,
// for tests and benchmarks that speak real HTTP to a Listener. Not for
// outside use: no TLS, no redirects, no proxy. One thread at a time.
#ifndef SKELMIR_HTTPCORE_CLIENT_H_
#define SKELMIR_HTTPCORE_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpcore {

struct ClientResponse {
  int status = 0;
  httpmsg::Header headers;
  std::string body;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added
  std::string body;  // sent with Content-Length when non-empty or method is not GET/HEAD
};

class Client {
 public:
  static base::Result<Client> Connect(uint16_t port);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  base::Result<ClientResponse> Do(const ClientRequest& request);
  // Writes bytes as they are.
  base::Status SendRaw(std::string_view bytes);
  // Reads one answer; `head` for an answer to HEAD (no body).
  base::Result<ClientResponse> Read(bool head = false);
  // For streamed answers: reads the status and headers only, leaving the
  // body to ReadUntil.
  base::Result<ClientResponse> ReadHead();
  // Body bytes up to and including the first `end`, waiting at most
  // `wait_ms` for each arrival; fails "read: timed out" or with the read's
  // error (end of stream included). Later bytes stay buffered.
  base::Result<std::string> ReadUntil(std::string_view end, int wait_ms = 5000);
  // True when the server has closed the connection (a read sees its end
  // within `wait_ms`).
  bool PeerClosed(int wait_ms = 2000);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, sends one request and reads the answer.
base::Result<ClientResponse> Fetch(uint16_t port, const ClientRequest& request);

}  // namespace skelmir::httpcore

#endif  // SKELMIR_HTTPCORE_CLIENT_H_

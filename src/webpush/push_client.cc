#include "webpush/push_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace skelmir::webpush {
namespace {

using Clock = std::chrono::steady_clock;
using Resolver = DialHooks::Resolve;

constexpr uint16_t kPort = 443;
constexpr size_t kBodyLimit = 4096;
constexpr size_t kKeptConnectionSets = 4;
constexpr long kConnectionsPerSet = 4;
constexpr long kIdleSeconds = 30;
constexpr long kKeepAliveSeconds = 30;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<std::vector<base::IpAddr>> SystemResolve(const base::Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return base::Fail("resolve web push endpoint");
  std::vector<base::IpAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    auto ip = raw != nullptr && inet_ntop(ai->ai_family, raw, text, sizeof(text)) != nullptr
                  ? base::IpAddr::Parse(text)
                  : base::Result<base::IpAddr>(base::IpAddr());
    // An address that cannot be read stays in the list as the invalid
    // address, which is never public.
    out.push_back(ip ? *ip : base::IpAddr());
  }
  freeaddrinfo(list);
  return out;
}

// Runs `resolve` on a thread of its own and waits for it only while `ctx`
// lasts: a stalled lookup is left to finish by itself.
base::Result<std::vector<base::IpAddr>> ResolveWithin(const base::Context& ctx, const Resolver& resolve,
                                                      const std::string& host) {
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<base::IpAddr>> result = base::Fail("resolve web push endpoint");
  };
  if (ctx.Done()) return base::Fail("resolve web push endpoint");
  auto call = std::make_shared<Call>();
  try {
    std::thread([call, resolve, ctx, host] {
      auto result = resolve(ctx, host);
      std::lock_guard<std::mutex> lock(call->mu);
      call->result = std::move(result);
      call->done = true;
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return base::Fail("resolve web push endpoint");
  }
  base::DoneRegistration wake = ctx.OnDone([call] {
    std::lock_guard<std::mutex> lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->mu);
  call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
  if (!call->done) return base::Fail("resolve web push endpoint");
  return std::move(call->result);
}

// The address curl is about to connect to.
std::optional<base::IpAddr> SocketAddress(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address.family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr;
  if (address.family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr;
  if (raw == nullptr || inet_ntop(address.family, raw, text, sizeof(text)) == nullptr) return std::nullopt;
  auto ip = base::IpAddr::Parse(text);
  if (!ip) return std::nullopt;
  return *ip;
}

// Points `address` at `literal`:`port` (the test hook's loopback receiver).
bool Redirect(const std::string& literal, uint16_t port, curl_sockaddr& address) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    address.family = AF_INET;
    address.addrlen = sizeof(v4);
    std::memcpy(&address.addr, &v4, sizeof(v4));
    return true;
  }
  // curl's address storage holds any socket address; the public struct
  // only names its first bytes.
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1 && address.family == AF_INET6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    address.addrlen = sizeof(v6);
    std::memcpy(&address.addr, &v6, sizeof(v6));
    return true;
  }
  return false;
}

// What the callbacks of one exchange see and record.
struct Transfer {
  const DialHooks* hooks = nullptr;
  int status = 0;        // of the answer being read
  int final_status = 0;  // set once a final answer's head is complete
  size_t body_bytes = 0;
  bool refused_address = false;
};

// Notes the status of each answer head and when a final one is complete;
// interim (1xx) answers are passed over.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    t->status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') {
          t->status = 0;
          break;
        }
        t->status = t->status * 10 + (c - '0');
      }
    }
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->final_status = t->status;
  }
  return size * n;
}

size_t OnBody(char*, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body_bytes + len > kBodyLimit) return 0;  // stops the transfer: nothing past the bound is read
  t->body_bytes += len;
  return len;
}

// Every new connection passes here: the address is checked again (only
// checked addresses are dialed) and a test may move it to loopback.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  Transfer* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = SocketAddress(*address);
  if (!ip || !PublicIp(*ip)) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  if (t->hooks->connect_to) {
    auto [literal, port] = t->hooks->connect_to(*ip, kPort);
    if (!Redirect(literal, port, *address)) return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// One set of connections: a multi handle, which owns the connection cache,
// and the one transfer handle it runs. Used by one Post at a time.
class ConnectionSet {
 public:
  static std::unique_ptr<ConnectionSet> New() {
    auto set = std::unique_ptr<ConnectionSet>(new ConnectionSet());
    set->multi_ = curl_multi_init();
    set->easy_ = curl_easy_init();
    if (set->multi_ == nullptr || set->easy_ == nullptr) return nullptr;
    curl_multi_setopt(set->multi_, CURLMOPT_MAXCONNECTS, kConnectionsPerSet);
    return set;
  }
  ~ConnectionSet() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the idle connections
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  CURL* easy() const { return easy_; }

  // Runs the configured transfer until it ends or `ctx` does. False when
  // `ctx` ended it.
  bool Run(const base::Context& ctx, CURLcode& result) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      return true;
    }
    CURLM* multi = multi_;
    base::DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    bool finished = false, completed = true;
    result = CURLE_OK;
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        completed = false;
        break;
      }
      if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    wake.Stop();
    curl_multi_remove_handle(multi_, easy_);
    return completed;
  }

  Clock::time_point idle_since;

 private:
  ConnectionSet() = default;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

class SafeClient final : public PushClient {
 public:
  SafeClient(base::Duration timeout, DialHooks hooks) : timeout_(timeout), hooks_(std::move(hooks)) {
    InitCurl();
    if (!hooks_.resolve) hooks_.resolve = SystemResolve;
  }

  base::Result<int> Post(const base::Context& ctx, const Endpoint& endpoint, const Headers& headers,
                         const std::string& body) override;

 private:
  std::unique_ptr<ConnectionSet> Take();
  void Keep(std::unique_ptr<ConnectionSet> set);

  base::Duration timeout_;
  DialHooks hooks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ConnectionSet>> idle_;  // most recently used last
};

std::unique_ptr<ConnectionSet> SafeClient::Take() {
  std::vector<std::unique_ptr<ConnectionSet>> stale;  // closed outside the lock
  std::unique_ptr<ConnectionSet> set;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cutoff = Clock::now() - std::chrono::seconds(kIdleSeconds);
    auto fresh = std::stable_partition(idle_.begin(), idle_.end(),
                                       [&](const auto& s) { return s->idle_since <= cutoff; });
    for (auto it = idle_.begin(); it != fresh; ++it) stale.push_back(std::move(*it));
    idle_.erase(idle_.begin(), fresh);
    if (!idle_.empty()) {
      set = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  return set ? std::move(set) : ConnectionSet::New();
}

void SafeClient::Keep(std::unique_ptr<ConnectionSet> set) {
  set->idle_since = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kKeptConnectionSets) idle_.push_back(std::move(set));
  else set.reset();
}

base::Result<int> SafeClient::Post(const base::Context& parent, const Endpoint& endpoint,
                                   const Headers& headers, const std::string& body) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  if (!ValidDnsName(endpoint.host)) return base::Fail("web push dial target is invalid");
  auto addresses = ResolveWithin(ctx, hooks_.resolve, endpoint.host);
  if (!addresses || addresses->empty()) return base::Fail("resolve web push endpoint");
  // Every address must be public before any is dialed.
  std::string pinned = endpoint.host + ":" + std::to_string(kPort) + ":";
  for (size_t i = 0; i < addresses->size(); ++i) {
    const base::IpAddr& ip = (*addresses)[i];
    if (!PublicIp(ip)) return base::Fail("web push endpoint resolved to a non-public address");
    std::string text = ip.Unmap().String();
    pinned += (i > 0 ? "," : "") + (ip.Unmap().Is6() ? "[" + text + "]" : text);
  }

  std::unique_ptr<ConnectionSet> set = Take();
  if (!set) return base::Fail("deliver web push notification");
  Slist resolve, request_headers;
  bool built = Append(resolve, pinned);
  for (const auto& [name, value] : headers) built = built && Append(request_headers, name + ": " + value);
  // No "Expect: 100-continue" wait and none of curl's own Accept.
  built = built && Append(request_headers, "Expect:") && Append(request_headers, "Accept:");
  if (!built) return base::Fail("create web push request");

  long left_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::ToChrono(timeout_)).count());
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    left_ms = std::clamp<long>(static_cast<long>(left), 1, left_ms);
  }
  std::string url = "https://" + endpoint.host + endpoint.target;
  Transfer transfer;
  transfer.hooks = &hooks_;
  CURL* c = set->easy();
  curl_easy_reset(c);  // keeps the connections, which live in the set
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, left_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, request_headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (!hooks_.extra_root_pem.empty()) {
    curl_blob roots{const_cast<char*>(hooks_.extra_root_pem.data()), hooks_.extra_root_pem.size(),
                    CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  }

  CURLcode rc = CURLE_OK;
  bool completed = set->Run(ctx, rc);
  // The option lists die with this call; the kept handle must not point at
  // them.
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  Keep(std::move(set));

  if (transfer.refused_address) return base::Fail("web push endpoint resolved to a non-public address");
  // Once a final answer's status and headers are in, they decide: the body
  // is only drained up to its bound, and its end (cut at the bound, reset
  // by the server, timed out) changes nothing.
  if (transfer.final_status == 0) {
    if (completed && rc == CURLE_COULDNT_CONNECT) return base::Fail("connect to web push endpoint");
    return base::Fail("deliver web push notification");
  }
  if (transfer.final_status >= 300 && transfer.final_status < 400) {
    return base::Fail("web push redirects are disabled");
  }
  return transfer.final_status;
}

}  // namespace

std::unique_ptr<PushClient> NewSafeClient(base::Duration timeout, DialHooks hooks) {
  return std::make_unique<SafeClient>(timeout, std::move(hooks));
}

}  // namespace skelmir::webpush

#include "agentclient/exchange.h"

#include <cstdlib>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace skelmir::agentclient {
namespace {

constexpr long kTimeoutMs = 30000;

struct Sink {
  std::string body;
  bool truncated = false;
  bool has_location = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = kMaxAnswerBytes - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  sink->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  // A new status line (after an interim answer) starts the headers afresh.
  if (line.starts_with("HTTP/")) sink->has_location = false;
  if (line.size() >= 9 && base::ToLower(line.substr(0, 9)) == "location:") {
    sink->has_location = !base::TrimSpace(line.substr(9)).empty();
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport Http1Transport() { return Transport{.http1_only = true}; }

namespace {

// What one perform on a handle gave, and whether its connection may serve
// the next request.
struct Outcome {
  base::Result<Response> response;
  bool keep_connection = false;
};

// Clears every option of a handle on the way out of Perform, so that no
// pointer into that call outlives it; a reset keeps the handle's
// connections and TLS sessions.
struct ResetOnExit {
  CURL* c;
  ~ResetOnExit() { curl_easy_reset(c); }
};

// Performs the request on `c`, whose options are all at their defaults.
Outcome Perform(CURL* c, const base::Context& ctx, const Transport& transport,
                const Request& request) {
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers;
  const ResetOnExit reset{c};  // after the locals it points to, so it runs before they end
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return {base::Fail("create HTTP request")};
    (void)headers.release();
    headers.reset(next);
  }
  // An empty "Expect:" stops curl from waiting for 100-continue; an empty
  // "Accept:" keeps curl's own default off requests that set none.
  bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return base::ToLower(h.first) == "accept"; });
  for (const char* line : {"Expect:", has_accept ? nullptr : "Accept:"}) {
    if (line == nullptr) continue;
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return {base::Fail("create HTTP request")};
    (void)headers.release();
    headers.reset(next);
  }

  long timeout = kTimeoutMs;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now())
                    .count();
    timeout = std::clamp<long>(left, 1, kTimeoutMs);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   transport.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // Trust: the transport's own bundle, else the bundle named by the usual
  // SSL_CERT_FILE variable (a private certificate authority in front of a
  // test or development server), else the system's roots.
  std::string ca_file = transport.ca_file;
  if (const char* env = std::getenv("SSL_CERT_FILE"); ca_file.empty() && env != nullptr) ca_file = env;
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (ctx.Done()) return {base::Fail(ctx.Err().error())};
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return {base::Fail(ctx.Err().error())};
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return {base::Fail(cause)};
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (IsRedirect(response.status) && sink.has_location) return {base::Fail("redirect refused")};
  response.body = std::move(sink.body);
  // An answer cut at the limit left the rest of its body unread on the
  // connection.
  return {std::move(response), rc == CURLE_OK};
}

}  // namespace

base::Result<Response> Exchange(const base::Context& ctx, const Transport& transport,
                                const Request& request) {
  InitCurl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Fail("create HTTP client");
  return Perform(curl.get(), ctx, transport, request).response;
}

struct ConnectionPool::Handle {
  std::unique_ptr<CURL, CurlFree> curl;
};

ConnectionPool::ConnectionPool(Transport transport) : transport_(std::move(transport)) {}

ConnectionPool::~ConnectionPool() = default;

base::Result<Response> ConnectionPool::Exchange(const base::Context& ctx, const Request& request) {
  InitCurl();
  std::unique_ptr<Handle> handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) {
    handle = std::make_unique<Handle>(Handle{std::unique_ptr<CURL, CurlFree>(curl_easy_init())});
    if (!handle->curl) return base::Fail("create HTTP client");
  }
  Outcome outcome = Perform(handle->curl.get(), ctx, transport_, request);
  if (outcome.keep_connection) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }
  // Otherwise the handle closes here with its connection.
  return std::move(outcome.response);
}

}  // namespace skelmir::agentclient

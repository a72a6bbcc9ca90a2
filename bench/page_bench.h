// What the page benchmarks share: seeding a store through the ingest road
// with batches moved to the present, projecting them, and signing a user in
// over HTTP for a session cookie.
#ifndef SKELMIR_BENCH_PAGE_BENCH_H_
#define SKELMIR_BENCH_PAGE_BENCH_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "batches.h"
#include "bench_util.h"
#include "httpcore/client.h"
#include "identity/services.h"
#include "model/batch.h"
#include "storage/store.h"

namespace skelmir::bench {

// The public origin the page benchmarks configure, and their users' password.
inline constexpr char kOrigin[] = "https://observe.example.com";
inline constexpr char kPassword[] = "correct horse battery staple";

// A batch of the bench road moved so that its records end `age` before
// `now`.
inline model::Batch AtNow(model::Batch b, base::Time now, base::Duration age = 0) {
  const base::Duration shift = now.Sub(BenchNow()) - age;
  b.observed_at = now;
  for (model::Observation& o : b.records) o.timestamp = o.timestamp.Add(shift);
  return b;
}

inline void Project(storage::Store& store) {
  while (true) {
    auto pass = store.ProjectPending(base::Context());
    if (pass.error) Must(base::Status(base::Fail(*pass.error)));
    if (pass.report.projected_segments == 0) break;
  }
}

struct Viewer {
  std::string user_id;
  std::string organization_id;
  std::string cookie;
};

inline Viewer SignIn(identity::Services& identity, uint16_t port, const std::string& name) {
  auto user = Must(identity.ProvisionUser(base::Context(), name, name + "@example.com", name,
                                          kPassword, false));
  auto client = Must(httpcore::Client::Connect(port));
  auto login = Must(client.Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                               "{\"identifier\":\"" + name + "\",\"password\":\"" +
                                   std::string(kPassword) + "\"}"}));
  std::string cookie = login.headers.Get("Set-Cookie");
  if (login.status != 200 || cookie.empty()) {
    std::fprintf(stderr, "sign-in answered %d: %s\n", login.status, login.body.c_str());
    std::abort();
  }
  return {user.user.id, user.organization.id, cookie.substr(0, cookie.find(';'))};
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_PAGE_BENCH_H_

// Importing a 1 MiB dashboard bundle through the two import forms over
// loopback HTTP: the preview (multipart upload, strict read, whole-bundle
// validation, the draft stored) and the apply (the draft spent, saved
// queries, dashboard and widgets created, the notice and the redirect). The
// preview runs twice: with the file held in memory, and with a blank paste
// area beside it that pushes the file into a temporary file. Compared in the
// same run with the strict bundle read alone and with the store's draft
// creation alone. Prints p50 and p99 of each, the ratios, the peak resident
// size, and checks that no temporary file is left. Most of the peak's rise
// over a run is glibc keeping freed 1 MiB buffers in per-thread arenas once
// its dynamic mmap threshold has grown; MALLOC_MMAP_THRESHOLD_=131072 shows
// the imports themselves.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/url_query.h"
#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "observationprofile/starters.h"
#include "storage/bundle.h"
#include "storage/store.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using bench::Must;
using bench::Percentiles;
using bench::Summarize;
using bench::Since;

using Clock = std::chrono::steady_clock;

// The server is configured with this as its public origin, and the requests repeat it in their
// Origin header, so the two must stay equal although the traffic goes to a loopback port.
constexpr char kOrigin[] = "https://observe.example.com";
// The login body inserts this into JSON without escaping, so it must contain no quote or
// backslash.
constexpr char kPassword[] = "correct horse battery staple";
constexpr char kBoundary[] = "----benchBoundary";
constexpr size_t kBundleBytes = 1 << 20;
constexpr int kRounds = 40;

// mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string and why the
// same string is then the result.
std::string MakeTempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// On Linux ru_maxrss is in KiB, so 204800 becomes 200.0. It is a high-water mark for the whole
// process and never falls, so a later reading also covers whatever came before it.
double PeakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A starter bundle laid out with white space to exactly 1 MiB, the way a
// generously indented export might be. Saved query names are unique in an
// organization, so each round's bundle names its queries apart.
std::string MebibyteBundle(int round) {
  storage::DashboardExport bundle = observationprofile::Starters().front().bundle;
  for (auto& query : bundle.saved_queries) query.name += " " + std::to_string(round);
  std::string json = bundle.ToJSON();
  // Separators between members and elements: commas outside strings.
  auto for_each_separator = [&](auto&& visit) {
    // Two flags suffice to tell structure from text. In {"a":"x,y","b":1} only the comma after
    // "x,y" is a separator, and in "a\",b" the escaped quote does not end the string, so its comma
    // stays inside. Both passes run this over the unchanged json, so the commas counted are the
    // ones later padded.
    bool in_string = false, escaped = false;
    for (char c : json) {
      visit(c, !in_string && c == ',');
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = in_string;
      } else if (c == '"') {
        in_string = !in_string;
      }
    }
  };
  size_t separators = 0;
  for_each_separator([&](char, bool separator) { separators += separator; });
  // The extra share in the divisor is left for the tail and also avoids dividing by zero when
  // there is no separator. With 48,576 bytes of JSON and 999 separators, 1,000,000 / 1,000 gives
  // 1,000 bytes after each comma: one newline and 999 spaces. The sizes are unsigned, so the JSON
  // must be at least separators + 1 bytes short of 1 MiB.
  const size_t pad = (kBundleBytes - json.size()) / (separators + 1);
  std::string out;
  for_each_separator([&](char c, bool separator) {
    out.push_back(c);
    if (separator) out += "\n" + std::string(pad - 1, ' ');
  });
  // Newlines after the closing brace take up the last share and the remainder of the division,
  // which makes the length exact; JSON allows white space there.
  out.append(kBundleBytes - out.size(), '\n');
  return out;
}

// Builds the multipart body by hand. The paste and the file travel as separate fields, so the two
// preview variants differ only in the paste argument.
std::string UploadBody(const std::string& org, const std::string& csrf, const std::string& paste,
                       const std::string& file) {
  std::string out;
  auto part = [&](const std::string& disposition, const std::string& body) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\n\r\n" + body + "\r\n";
  };
  part("name=\"organization_id\"", org);
  part("name=\"csrf_token\"", csrf);
  part("name=\"dashboard_json\"", paste);
  // The part's Content-Type rides along in the disposition text, because the helper writes the
  // blank line that ends the part headers directly after it.
  part("name=\"dashboard_file\"; filename=\"bundle.json\"\r\nContent-Type: application/json", file);
  return out + "--" + kBoundary + "--\r\n";
}

// Reads a field's value from the returned page by plain text search. It relies on value following
// name directly, separated by one space, and returns the text up to the next quote without
// decoding entities; a missing field gives an empty string. The 7 skips the characters of value="
// itself.
std::string FormValue(const std::string& html, const std::string& field) {
  size_t at = html.find("name=\"" + field + "\" value=\"");
  if (at == std::string::npos) return "";
  at = html.find("value=\"", at) + 7;
  return html.substr(at, html.find('"', at) - at);
}

void BM_ImportMebibyteBundle(benchmark::State& state) {
  const std::string dir = MakeTempDir("dashboard-import-bench");
  // A directory separate from the store's, so that every entry found in it counts as a leftover
  // upload. TMPDIR is pointed at it before the server and its listener are created.
  const std::string uploads = MakeTempDir("dashboard-import-uploads");
  ::setenv("TMPDIR", uploads.c_str(), 1);
  auto store = Must(storage::Store::Open(dir));
  auto identity = Must(identity::Services::Open(dir));
  Options options;
  options.public_origin = kOrigin;
  // The bundle alone already has this many bytes, so each upload body is larger than this setting,
  // and the previews must still answer 200.
  options.max_body_bytes = 1 << 20;
  options.max_query_rows = 1000;
  options.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
  options.session_lifetime = 12 * base::kHour;
  auto server = Must(Server::New(store.get(), identity.get(), options));
  auto listener = Must(httpcore::Listener::Listen("127.0.0.1", 0, Must(server->Handler()),
                                                  httpcore::ListenerOptions{}));
  listener->Start();

  auto user = Must(identity->ProvisionUser(base::Context(), "bench", "bench@example.com",
                                           "Bench", kPassword, false));
  const std::string org = user.organization.id;
  auto client = Must(httpcore::Client::Connect(listener->port()));
  auto login = Must(client.Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                               std::string("{\"identifier\":\"bench\",\"password\":\"") +
                                   kPassword + "\"}"}));
  // Keeps only the name=value pair, which is what a Cookie header carries: sid=abc; Path=/ becomes
  // sid=abc, and the token is abc. The CSRF token is derived from that session token, so the login
  // has to come first.
  std::string cookie = login.headers.Get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const std::string csrf = Must(websec::CSRFToken(token, websec::kPurposeDashboardsManage));

  const std::vector<std::pair<std::string, std::string>> upload_headers = {
      {"Origin", kOrigin},
      {"Sec-Fetch-Site", "same-origin"},
      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
      {"Cookie", cookie}};
  // Taken after the setup and login, so the difference printed at the end is the rise of the peak
  // during the rounds.
  const double rss_before = PeakRssMiB();

  for (auto _ : state) {
    std::vector<double> preview_ms, spilled_ms, apply_ms, read_ms, draft_ms;
    size_t leftovers = 0;
    // Each round previews the same bundle twice, applies the draft of the second preview, then
    // times the read and the draft creation directly. Bodies are built before the clock starts.
    for (int i = 0; i < kRounds; ++i) {
      const std::string bundle = MebibyteBundle(i);
      const std::string in_memory = UploadBody(org, csrf, "", bundle);
      const std::string spilled = UploadBody(org, csrf, std::string(70000, ' '), bundle);
      auto start = Clock::now();
      auto spill = Must(client.Do({"POST", "/app/dashboards/import/preview/", upload_headers,
                                   spilled}));
      spilled_ms.push_back(Since(start));

      start = Clock::now();
      auto review = Must(client.Do({"POST", "/app/dashboards/import/preview/", upload_headers,
                                    in_memory}));
      preview_ms.push_back(Since(start));
      if (review.status != 200 || spill.status != 200) {
        // Starts the excerpt at the heading when the page has it, so that the 200 characters
        // printed show the reason and not the top of the page.
        size_t why = review.body.find("Import not ready");
        std::fprintf(stderr, "preview answered %d/%d: %.200s\n", review.status, spill.status,
                     review.body.c_str() + (why == std::string::npos ? 0 : why));
        std::abort();
      }
      // Counted after both previews of every round and summed, so a single file left in the first
      // round and never removed would add 40, not 1. Zero means the directory was empty at each
      // check.
      leftovers += static_cast<size_t>(std::distance(
          std::filesystem::directory_iterator(uploads), std::filesystem::directory_iterator()));

      // The draft ID exists only in the page returned by the in-memory preview, so that response
      // must be kept until here.
      std::string apply = "organization_id=" + base::QueryEscape(org) +
                          "&csrf_token=" + base::QueryEscape(csrf) +
                          "&draft_id=" + base::QueryEscape(FormValue(review.body, "draft_id"));
      start = Clock::now();
      auto applied = Must(client.Do({"POST",
                                     "/app/dashboards/import/apply/",
                                     {{"Origin", kOrigin},
                                      {"Sec-Fetch-Site", "same-origin"},
                                      {"Content-Type", "application/x-www-form-urlencoded"},
                                      {"Cookie", cookie}},
                                     apply}));
      apply_ms.push_back(Since(start));
      // The redirect itself is the expected answer. It is not followed, so the apply time excludes
      // loading the page it points to.
      if (applied.status != 303) {
        size_t why = applied.body.find("Import not ready");
        std::fprintf(stderr, "apply %d answered %d: %.200s\n", i, applied.status,
                     applied.body.c_str() + (why == std::string::npos ? 0 : why));
        std::abort();
      }

      start = Clock::now();
      // The same bytes the previews uploaded, without HTTP; the parsed bundle is then the input of
      // the direct draft creation below.
      auto read = Must(storage::StrictDashboardBundle(bundle));
      read_ms.push_back(Since(start));

      start = Clock::now();
      auto draft = store->CreateDashboardImportDraft(base::Context(), org, user.user.id, token,
                                                     read, 1000, base::RealClock().Now().UTC());
      draft_ms.push_back(Since(start));
      if (!draft) std::abort();
    }
    // With 40 samples p50 is the sorted element 20 and p99 is element 39, the slowest round, so
    // one outlier sets p99.
    Percentiles preview = Summarize(preview_ms), spill = Summarize(spilled_ms),
                apply = Summarize(apply_ms), read = Summarize(read_ms),
                draft = Summarize(draft_ms);
    const double rss_after = PeakRssMiB();
    // The second ratio divides by the sum of two medians: a preview of 30 ms against a read of 10
    // ms and a draft of 5 ms prints 2.00, the rest being work outside those two calls.
    std::printf(
        "1 MiB bundle, %d rounds: preview over HTTP p50 %.2f ms p99 %.2f ms; preview with the "
        "file in a temporary file p50 %.2f ms p99 %.2f ms; apply over HTTP p50 %.2f ms p99 "
        "%.2f ms; strict read alone p50 %.2f ms p99 %.2f ms; store draft alone p50 %.2f ms "
        "p99 %.2f ms\n"
        "p50 ratios: preview/read %.2f, preview/(read+draft) %.2f, spilled/preview %.2f; "
        "peak RSS %.1f MiB (%.1f MiB before the imports); temporary files left: %zu\n",
        kRounds, preview.p50, preview.p99, spill.p50, spill.p99, apply.p50,
        apply.p99, read.p50, read.p99, draft.p50, draft.p99,
        preview.p50 / read.p50, preview.p50 / (read.p50 + draft.p50),
        spill.p50 / preview.p50, rss_after, rss_before, leftovers);
    state.counters["preview_p50_ms"] = preview.p50;
    state.counters["apply_p50_ms"] = apply.p50;
    state.counters["ratio_preview_read"] = preview.p50 / read.p50;
    state.counters["peak_rss_mib"] = rss_after;
    state.counters["temp_files_left"] = static_cast<double>(leftovers);
  }

  (void)listener->Shutdown(5 * base::kSecond);  // the numbers are printed
  (void)identity->Close();
  (void)store->Close();
  // Removed only after the listener has been shut down and the store closed, as they work in these
  // directories. An abort in a round skips this and leaves both under /tmp.
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(uploads);
}
// One iteration contains all the rounds. A second would start again at round 0 and repeat saved
// query names already applied in this organization.
BENCHMARK(BM_ImportMebibyteBundle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skelmir::httpserver

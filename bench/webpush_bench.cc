// Web Push costs: CPU per message (encryption plus VAPID signature) against
// one P-256 key agreement, the floor of any Web Push message; one notifier
// pass of 256 subscriptions against a loopback TLS push service, against the
// same 256 sends made directly; and messages per second to that service over
// kept connections, against a fresh TCP and TLS connection per message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "base/encoding.h"
#include "base/p256.h"
#include "base/random.h"
#include "webpush/content_encryption.h"
#include "webpush/notifier.h"
#include "webpush/sender.h"
#include "webpush/webpush_testutil.h"

namespace skelmir::webpush {
namespace {

// Plays two parts: the key each Sender is built with, and the fixed ephemeral key of the floor in
// BM_MessageCpu.
const std::string kKey = *base::Base64UrlDecode("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
// One subscriber's keys serve every message here, so runs differ in path and endpoint but not in
// key material.
const SubscriberKeys kBrowser = {
    *base::Base64UrlDecode(
        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
    *base::Base64UrlDecode("BTBZMqHH6r4Tts7J_aSIgg")};

template <typename F>
double NanosPerOp(int n, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

// The benchmark loop gives the reported time. The two counters come from separate runs of 200
// calls each after it, both through NanosPerOp, so the ratio compares like with like.
void BM_MessageCpu(benchmark::State& state) {
  auto sender = *Sender::New(kKey, "mailto:ops@example.com", 5 * base::kSecond);
  Endpoint endpoint = *ValidateEndpoint("https://push.example.com/wpush/abc");
  base::SystemRandom random;
  for (auto _ : state) {
    auto body = Encrypt(kAttentionMessage, kBrowser, random);
    auto token = sender->Vapid(endpoint);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(token);
  }
  // The floor: one key agreement with a fixed ephemeral key and salt.
  std::string salt(16, 's');
  // Key and salt are passed in, so this call takes no random source, unlike Encrypt below.
  double floor = NanosPerOp(200, [&] {
    benchmark::DoNotOptimize(EncryptWithMaterial(kAttentionMessage, kBrowser, kKey, salt));
  });
  double message = NanosPerOp(200, [&] {
    benchmark::DoNotOptimize(Encrypt(kAttentionMessage, kBrowser, random));
    benchmark::DoNotOptimize(sender->Vapid(endpoint));
  });
  state.counters["message_us"] = message / 1000;
  state.counters["ratio_to_one_key_agreement"] = message / floor;
}
BENCHMARK(BM_MessageCpu)->Unit(benchmark::kMicrosecond);

// Holds the subscriptions in memory and returns the full list for whatever organization is asked.
// Deletes remove nothing and results are dropped, so each pass meets the same 256 entries. There
// is no lock: the list must be filled before the notifier's thread starts and left unchanged while
// it runs.
struct ListStore final : SubscriptionStore {
  std::vector<storage::PushSubscription> subs;
  base::Result<bool> DeletePushSubscription(const base::Context&, std::string_view, std::string_view,
                                            std::string_view) override {
    return false;
  }
  base::Result<std::vector<storage::PushSubscription>> PushSubscriptions(const base::Context&,
                                                                         std::string_view) override {
    return subs;
  }
  base::Status RecordPushResult(const base::Context&, std::string_view, std::string_view, std::string_view,
                                base::Time) override {
    return base::Ok();
  }
};

// Grants every request, so no subscription is held back by a refusal and the pass time holds no
// real access lookup.
struct AllowAll final : Authorizer {
  base::Result<access::Decision> Authorize(const base::Context&, std::string_view, const access::Scope&,
                                           std::string_view) override {
    return access::Decision{true, "role", "owner"};
  }
};

void BM_NotifierPass256(benchmark::State& state) {
  PushServiceStub stub;
  auto sender = *Sender::New(kKey, "mailto:ops@example.com", 5 * base::kSecond,
                             NewSafeClient(5 * base::kSecond, stub.Hooks({"8.8.8.8"})));
  ListStore store;
  for (int i = 0; i < 256; ++i) {
    storage::PushSubscription s;
    s.id = "push_" + std::to_string(i);
    s.user_id = "user_1";
    s.endpoint = "https://push.example.com/wpush/" + std::to_string(i);
    s.p256dh = kBrowser.p256dh;
    s.auth = kBrowser.auth;
    store.subs.push_back(s);
  }
  AllowAll authorizer;
  auto sends = SenderNotifications(*sender);
  // The notifier is given raw pointers, so store, authorizer and sends are declared before it and
  // outlive it.
  auto notifier = *Notifier::New(&store, &authorizer, sends.get(), 16);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context but reaches the notifier by reference, so it must
  // be joined before this function returns.
  std::thread runner([&, ctx = ctx] { notifier->Run(ctx); });
  double pass_ns = 0;
  int passes = 0;
  for (auto _ : state) {
    // The count runs on across passes, so it is read before Enqueue; read later, it could already
    // include deliveries of this pass. With no failures, the second pass starts at 256 and waits
    // for 512.
    uint64_t before = notifier->Stats().delivered;
    auto start = std::chrono::steady_clock::now();
    notifier->Enqueue("org_a");
    // Polling can overstate a pass by about one sleep, which is under 1 us per subscription when
    // 200 us is shared among 256.
    while (notifier->Stats().delivered + notifier->Stats().failed < before + 256) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pass_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++passes;
  }
  // Cancel comes before join so that Run is told to end; destroying a thread still joinable would
  // terminate the process. The direct sends below then run without the notifier beside them.
  cancel();
  runner.join();
  // One call covers all 256 sends, one after another, so the result is in the same unit as one
  // pass.
  double direct = NanosPerOp(1, [&] {
    for (const auto& s : store.subs) {
      benchmark::DoNotOptimize(sender->Send(base::Context::Background(), {s.endpoint, s.p256dh, s.auth}));
    }
  });
  state.counters["pass_ms"] = pass_ns / passes / 1e6;
  // A mean pass of 512 ms, for example, gives 2000 us per subscription.
  state.counters["per_subscription_us"] = pass_ns / passes / 256 / 1000;
  state.counters["ratio_to_direct_sends"] = (pass_ns / passes) / direct;
  state.counters["failed"] = static_cast<double>(notifier->Stats().failed);
}
BENCHMARK(BM_NotifierPass256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeliveryConnectionReuse(benchmark::State& state) {
  PushServiceStub stub;
  constexpr int kMessages = 200;
  Subscription sub{"https://push.example.com/wpush/abc", kBrowser.p256dh, kBrowser.auth};
  int failed = 0;
  // Sends kMessages one at a time and returns the rate: 200 messages in 0.5 s give 400. Failed
  // sends still count in the rate and are added to `failed`, which covers both ways of sending
  // over all iterations.
  auto per_second = [&](auto&& send_one) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) failed += send_one().has_value() ? 0 : 1;
    return kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Overwritten in each iteration, so the counters report the last one; only `failed` adds up.
  double kept = 0, fresh = 0;
  int connections_kept = 0, connections_fresh = 0;
  for (auto _ : state) {
    // The stub's count spans its lifetime, so each way of sending is measured as a difference.
    int before = stub.connections();
    // Built anew in each iteration but outside the timed part, so the kept run cannot reuse
    // connections of an earlier iteration's client.
    auto sender = *Sender::New(kKey, "mailto:ops@example.com", 5 * base::kSecond,
                               NewSafeClient(5 * base::kSecond, stub.Hooks({"8.8.8.8"})));
    kept = per_second([&] { return sender->Send(base::Context::Background(), sub); });
    connections_kept = stub.connections() - before;
    before = stub.connections();
    // A client of its own per message: a new TCP connection and TLS handshake.
    fresh = per_second([&] {
      auto once = *Sender::New(kKey, "mailto:ops@example.com", 5 * base::kSecond,
                               NewSafeClient(5 * base::kSecond, stub.Hooks({"8.8.8.8"})));
      return once->Send(base::Context::Background(), sub);
    });
    connections_fresh = stub.connections() - before;
  }
  state.counters["kept_msgs_per_s"] = kept;
  state.counters["fresh_msgs_per_s"] = fresh;
  state.counters["ratio_kept_to_fresh"] = kept / fresh;
  state.counters["connections_kept"] = connections_kept;
  state.counters["connections_fresh"] = connections_fresh;
  state.counters["failed"] = failed;
}
// Two iterations of 200 kept and 200 fresh sends make 800 messages in all.
BENCHMARK(BM_DeliveryConnectionReuse)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace skelmir::webpush

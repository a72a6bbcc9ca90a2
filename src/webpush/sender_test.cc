/*
 * Tests the module from the inside out: encryption with fixed material, the endpoint, name and
 * address rules, then Sender from its token to the delivered request. The delivery tests run the
 * real restricted client and use its hooks to feed it chosen addresses and steer its connections
 * to a local receiver, so the public-address check still runs on every new connection. Tests that
 * need the client's own error text or the numeric status call Post directly, because Sender
 * replaces the text of a failed exchange with a fixed one. The constants below serve as
 * subscription keys and, through Key, as the server's signing key.
 */
#include "webpush/sender.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/p256.h"
#include "webpush/content_encryption.h"
#include "webpush/endpoint.h"
#include "webpush/caddy_receiver_testutil.h"
#include "webpush/webpush_testutil.h"

namespace skelmir::webpush {
namespace {

// Dereferences the decoded result without a check, so it is meant for text known to be valid
// base64url: the constants here and the parts of a token.
std::string B64(std::string_view text) { return *base::Base64UrlDecode(text); }

// The worked example of the Web Push encryption standard.
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6Tl"
    "zAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// EncryptWithMaterial takes the sender's private key and the salt as arguments, where Encrypt is
// given a random source. With both fixed the output is fixed too, so the whole body can be
// compared with the example byte for byte.
TEST(ContentEncryptionTest, ReproducesPublishedExample) {
  auto body = EncryptWithMaterial("When I grow up, I want to be a watermelon",
                                  {B64(kUaPublic), B64(kAuth)}, B64(kAsPrivate), B64(kSalt));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(base::Base64UrlEncode(*body), kBody);
  // The key schedule's last steps, from the example's PRK.
  std::string prk = B64("09_eUZGrsvxChDCGRCdkLiDXrReGOEVeSCdCcPBSJSc");
  // The explicit length of 24 keeps the zero byte that ends the label: 23 visible characters plus
  // one. Built from the bare literal, the view would stop before that byte and a different nonce
  // would come out. The 12 derived bytes make 16 base64url characters.
  EXPECT_EQ(base::Base64UrlEncode(HkdfExpand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12)),
            "4h_95klXJ5E_qnoN");
}

TEST(ContentEncryptionTest, RefusesBadKeysAndMaterial) {
  std::string ua = B64(kUaPublic), auth = B64(kAuth), as = B64(kAsPrivate), salt = B64(kSalt);
  std::string off_curve = ua;
  // Byte 0 is the point's format prefix, 1 to 32 hold x and 33 to 64 hold y, so this flips one bit
  // of y. The length stays at 65 and the length check still passes; only the test for lying on the
  // curve can refuse the key, which is why its row expects a different message.
  off_curve[40] ^= 1;
  // Each row spoils one input and leaves the others good, so a refusal can be traced to that
  // input. An empty payload, one of 2049 bytes and the wrong lengths (64-byte key, 17-byte secret,
  // 15-byte salt) share one message.
  struct Case {
    std::string payload, p256dh, auth, salt, want;
  } cases[] = {
      {"", ua, auth, salt, "web push subscription keys are invalid"},
      {std::string(2049, 'x'), ua, auth, salt, "web push subscription keys are invalid"},
      {"x", ua.substr(1), auth, salt, "web push subscription keys are invalid"},
      {"x", ua, auth + "x", salt, "web push subscription keys are invalid"},
      {"x", ua, auth, salt.substr(1), "web push subscription keys are invalid"},
      {"x", off_curve, auth, salt, "web push subscription public key is invalid"},
  };
  for (const auto& c : cases) {
    auto body = EncryptWithMaterial(c.payload, {c.p256dh, c.auth}, as, c.salt);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), c.want);
  }
  // The largest accepted payload, one byte below the refused row above. The body grows by a fixed
  // amount: 86 bytes of header (salt 16, record size 4, key length 1, key 65) in front, and 17
  // behind for the padding delimiter and the 16-byte tag, giving 2151 in total.
  base::SystemRandom random;
  auto body = Encrypt(std::string(2048, 'x'), {ua, auth}, random);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 86u + 2048 + 17);
}

TEST(EndpointTest, RulesInOrder) {
  std::string long_host = "https://a.bc/" + std::string(2048 - 13, 'p');
  struct Case {
    std::string endpoint, want;  // empty want: accepted
  } cases[] = {
      {"https://a.b/", "web push endpoint must be a bounded HTTPS URL"},
      {"https://ab.c/", ""},
      {long_host, ""},
      {long_host + "p", "web push endpoint must be a bounded HTTPS URL"},
      {"HTTPS://push.example.com/x", "web push endpoint must be a bounded HTTPS URL"},
      {"http://push.example.com/x", "web push endpoint must be a bounded HTTPS URL"},
      {"https://u@push.example.com/x", "web push endpoint is invalid"},
      {"https://push.example.com/x#f", "web push endpoint is invalid"},
      {"https://push.example.com/x#", "web push endpoint is invalid"},
      {"https://push.example.com:8443/x", "web push endpoint port is not permitted"},
      {"https://push.example.com:/x", "web push endpoint port is not permitted"},
      {"https://push.example.com:443/x?q=1", ""},
      {"https://10.0.0.1/xyz", "web push endpoint host is invalid"},
      {"https://[2001:4860::1]/x", "web push endpoint host is invalid"},
      {"https://localhost/abc", "web push endpoint host is invalid"},
      {"https://LocalHost/abc", "web push endpoint host is invalid"},
      {"https://pushservice/x", "web push endpoint host is invalid"},
      {"https://push.example.com./x", "web push endpoint host is invalid"},
      {"https://-a.example.com/x", "web push endpoint host is invalid"},
      {"https://a_b.example.com/x", "web push endpoint host is invalid"},
      {"https://push.example.com", "web push endpoint path is invalid"},
      {"https://push.example.com?x=1", "web push endpoint path is invalid"},
      // Text that cannot be sent as given.
      {"https://push.example.com/a%zz", "web push endpoint is invalid"},
      {"https://push.example.com/a%4", "web push endpoint is invalid"},
      {"https://push.example.com/a b", "web push endpoint is invalid"},
      {"https://push.example.com/a?q=b c", "web push endpoint is invalid"},
      {"https://push.example.com/a\tb", "web push endpoint is invalid"},
      {"https://push.example.com/a%2Fb%c3%a4?q=%41", ""},
  };
  // The text streamed after a gtest check is evaluated only when the check fails, so error() is
  // not called on an accepted endpoint. In the other branch ASSERT_FALSE must come first, because
  // it leaves the test before error() is read from a result that has none.
  for (const auto& c : cases) {
    auto got = ValidateEndpoint(c.endpoint);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      EXPECT_EQ(got.error().message(), c.want) << c.endpoint;
    }
  }
  // An accepted URL is split for the client: the host comes without the explicit port, and the
  // target keeps path and query together, ready to be appended to the host again.
  auto ok = ValidateEndpoint("https://push.example.com:443/wpush/v2/abc?x=1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->host, "push.example.com");
  EXPECT_EQ(ok->target, "/wpush/v2/abc?x=1");
}

TEST(EndpointTest, DnsNames) {
  EXPECT_TRUE(ValidDnsName("a.b"));
  // A label may have 63 characters but not 64.
  EXPECT_TRUE(ValidDnsName(std::string(63, 'a') + ".example.com"));
  EXPECT_FALSE(ValidDnsName(std::string(64, 'a') + ".example.com"));
  EXPECT_FALSE(ValidDnsName(""));
  EXPECT_FALSE(ValidDnsName("a..b"));
  EXPECT_FALSE(ValidDnsName("a-.b"));
  // These two bytes are one UTF-8 letter outside ASCII; such a name has to arrive in its ASCII
  // form to be accepted.
  EXPECT_FALSE(ValidDnsName("b\xc3\xa4r.example.com"));
  // Builds a name of exactly 253 characters, the longest allowed. The loop stops at 260 and the
  // cut leaves a last label of abc, so the dot replacement matters only if the pattern or the
  // length changes. Appending x makes the label abcx, still well formed, so the refusal at 254 can
  // come only from the total length.
  std::string name;
  while (name.size() < 254) name += "abcdefghi.";
  name.resize(253);
  if (name.back() == '.') name.back() = 'x';
  EXPECT_TRUE(ValidDnsName(name));
  EXPECT_FALSE(ValidDnsName(name + "x"));
}

TEST(EndpointTest, PublicAddresses) {
  for (const char* text : {"0.0.0.0", "::", "127.0.0.1", "::1", "10.0.0.1", "172.16.0.1",
                           "192.168.1.1", "fc00::1", "169.254.1.1", "fe80::1", "224.0.0.1",
                           "ff02::1", "100.64.0.1", "192.0.0.1", "192.0.2.1", "198.18.0.1",
                           "198.51.100.1", "203.0.113.1", "240.0.0.1", "255.255.255.255",
                           "2001:db8::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1",
                           "64:ff9b:1::1", "2002:a00:1::1", "2001::1", "::a00:1", "100::1",
                           "fec0::1"}) {
    EXPECT_FALSE(PublicIp(*base::IpAddr::Parse(text))) << text;
  }
  for (const char* text : {"8.8.8.8", "1.1.1.1", "2a00:1450::1", "::ffff:8.8.8.8", "100.128.0.1"}) {
    EXPECT_TRUE(PublicIp(*base::IpAddr::Parse(text))) << text;
  }
  // The default value is the invalid address, which SystemResolve puts in its list for an entry it
  // cannot read. It has to count as not public, so that one such entry makes Post refuse the host.
  EXPECT_FALSE(PublicIp(base::IpAddr()));
}

// The example's sender scalar doubles as the token signing key, so tests can rely on a public key
// that is known in advance.
std::string Key() { return B64(kAsPrivate); }

TEST(SenderTest, NewChecksKeySubjectAndTimeout) {
  // The order of the P-256 group. A private scalar must be smaller than this, so the order itself
  // is the lowest value that is too large, although its length of 32 bytes is right.
  std::string order = *base::HexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    std::string key, subject;
    base::Duration timeout;
    std::string want;
  } cases[] = {
      {Key(), "mailto:ops@example.com", base::kSecond, ""},
      {Key(), "https://example.com", 30 * base::kSecond, ""},
      {Key(), "MAILTO:ops@example.com", base::kSecond, ""},
      {std::string(32, '\0'), "mailto:ops@example.com", base::kSecond, "web push private key is invalid"},
      {order, "mailto:ops@example.com", base::kSecond, "web push private key is invalid"},
      {Key().substr(1), "mailto:ops@example.com", base::kSecond, "web push private key is invalid"},
      {Key(), "mailto:", base::kSecond, "web push subject is invalid"},
      {Key(), "mailto:a @b.c", base::kSecond, "web push subject is invalid"},
      {Key(), "https://example.com/?q", base::kSecond, "web push subject is invalid"},
      {Key(), "mailto:opsexample.com", base::kSecond,
       "web push subject must be a mailto address or HTTPS URL"},
      {Key(), "http://example.com", base::kSecond, "web push subject must be a mailto address or HTTPS URL"},
      {Key(), "https://u@example.com", base::kSecond,
       "web push subject must be a mailto address or HTTPS URL"},
      {Key(), "mailto:ops@example.com", 999 * base::kMillisecond,
       "web push timeout must be between 1s and 30s"},
      {Key(), "mailto:ops@example.com", 31 * base::kSecond, "web push timeout must be between 1s and 30s"},
  };
  for (const auto& c : cases) {
    auto sender = Sender::New(c.key, c.subject, c.timeout);
    if (c.want.empty()) {
      EXPECT_TRUE(sender.has_value()) << c.subject << ": " << sender.error().message();
    } else {
      ASSERT_FALSE(sender.has_value()) << c.subject;
      EXPECT_EQ(sender.error().message(), c.want) << c.subject;
    }
  }
}

// Checks a token signature with OpenSSL directly, independently of the signing code under test.
// `point` is the uncompressed public point, `message` the unhashed text, and `rs` must hold at
// least 64 bytes, r then s, since its length is not looked at here; the caller asserts it
// beforehand.
bool VerifyEs256(std::string_view point, std::string_view message, std::string_view rs) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(kctx);
  EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto bytes = reinterpret_cast<const unsigned char*>(rs.data());
  // The token carries r and s as two bare 32-byte big-endian numbers, while EVP_DigestVerify
  // expects a DER signature, so they are rebuilt and encoded. ECDSA_SIG_set0 takes over both
  // numbers, and ECDSA_SIG_free releases them; freeing them separately would free them twice.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With `der` null on entry, OpenSSL allocates the buffer itself, so it is released with
  // OPENSSL_free below.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
  // Only 1 means a valid signature. A mismatch gives 0 and other errors may give a negative value,
  // which would count as true without the comparison.
  bool ok = EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

TEST(SenderTest, PublicKeyAndVapidToken) {
  // Half a second past a whole one, to show that exp is written in whole seconds: 1700000000.5
  // plus 43,200 becomes 1700043200 in the claims expected below.
  base::FakeClock clock(base::Time::Unix(1700000000, 500000000));
  auto sender = Sender::New(Key(), "mailto:ops@example.com", 5 * base::kSecond, nullptr, &clock);
  ASSERT_TRUE(sender.has_value());
  const std::string& key = (*sender)->PublicKey();
  // 65 bytes are 520 bits; at 6 bits a character that takes 87 characters without padding.
  EXPECT_EQ(key.size(), 87u);
  EXPECT_EQ(key, "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");

  // Mixed case and an explicit port on purpose: the audience in the claims must come out in lower
  // case and without :443.
  auto endpoint = ValidateEndpoint("https://Push.Example.com:443/abc");
  ASSERT_TRUE(endpoint.has_value());
  // Many tokens, so that signatures with a short r or s show up and must
  // keep their leading zeros.
  for (int i = 0; i < 64; ++i) {
    auto token = (*sender)->Vapid(*endpoint);
    ASSERT_TRUE(token.has_value());
    // The first and the last dot coincide when there is only one and are both npos when there is
    // none, so the check that they differ proves three parts before any is cut out.
    size_t dot1 = token->find('.'), dot2 = token->rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(B64(token->substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(B64(token->substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"aud":"https://push.example.com","exp":1700043200,"sub":"mailto:ops@example.com"})");
    std::string signature = B64(token->substr(dot2 + 1));
    ASSERT_EQ(signature.size(), 64u);
    // The signed text is everything before the last dot, still encoded, not the decoded JSON.
    // VerifyEs256 reads 64 bytes of signature, so the size has to be asserted first.
    ASSERT_TRUE(VerifyEs256(B64(key), token->substr(0, dot2), signature));
  }
}

// Sends through the restricted client to a loopback stub reached by hooks.
struct Delivery {
  base::Status status;
  // Connections opened during this one send, not the stub's running total.
  int connections;
};

// Makes a new Sender and client on each call, so no kept connection carries over from an earlier
// one and the count belongs to this send alone. `addresses` is what the lookup is to answer for
// the host.
Delivery SendVia(PushServiceStub& stub, int status, std::vector<std::string> addresses) {
  stub.SetStatus(status);
  int before = stub.connections();
  auto sender = Sender::New(Key(), "mailto:ops@example.com", 5 * base::kSecond,
                            NewSafeClient(5 * base::kSecond, stub.Hooks(std::move(addresses))));
  EXPECT_TRUE(sender.has_value());
  Subscription sub{"https://push.example.com/wpush/abc?v=1", B64(kUaPublic), B64(kAuth)};
  base::Status st = (*sender)->Send(base::Context::Background(), sub);
  return {st, stub.connections() - before};
}

TEST(SenderTest, StatusMapping) {
  PushServiceStub stub;
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {201, ""},
      {200, ""},
      {404, "web push subscription is gone"},
      {410, "web push subscription is gone"},
      {301, "deliver web push notification"},
      {429, "web push service returned status 429"},
      {500, "web push service returned status 500"},
  };
  for (const auto& c : cases) {
    Delivery d = SendVia(stub, c.status, {"8.8.8.8"});
    if (c.want.empty()) {
      EXPECT_TRUE(d.status.has_value()) << c.status << ": " << d.status.error().message();
    } else {
      ASSERT_FALSE(d.status.has_value()) << c.status;
      EXPECT_EQ(d.status.error().message(), c.want);
    }
  }
  // Compares the error's identity, which callers depend on, where the rows above compare only its
  // text.
  Delivery gone = SendVia(stub, 410, {"8.8.8.8"});
  EXPECT_TRUE(base::Is(gone.status.error(), ErrSubscriptionGone));

  auto requests = stub.requests();
  ASSERT_FALSE(requests.empty());
  // The request of the first row. The tests below on its body add the fixed overhead of 86 and 17
  // bytes to the 37-byte message, 140 in all.
  const StubRequest& r = requests.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/wpush/abc?v=1");
  EXPECT_EQ(r.headers.at("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(r.headers.at("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.at("TTL"), "300");
  EXPECT_EQ(r.headers.at("Urgency"), "high");
  EXPECT_TRUE(r.headers.at("Authorization").starts_with("vapid t="));
  EXPECT_TRUE(r.headers.at("Authorization").ends_with(", k=" + base::Base64UrlEncode(*base::P256PublicPoint(Key()))));
  EXPECT_EQ(r.body.size(), 86 + kAttentionMessage.size() + 17);
}

// The answer's status and headers decide; the body is read only up to its
// bound, whatever its declared length.
TEST(SenderTest, LongAnswersAreMappedByTheirStatus) {
  PushServiceStub stub;
  struct Case {
    int status;
    size_t body;
    std::string want;
  } cases[] = {
      {201, 6000, ""},
      {201, 4096, ""},
      {200, 1 << 20, ""},
      {404, 6000, "web push subscription is gone"},
      {410, 6000, "web push subscription is gone"},
      {500, 6000, "web push service returned status 500"},
  };
  // With 6000 bytes, OnBody refuses the chunk that would pass 4096 and curl ends the transfer with
  // an error. OnHeader has by then recorded the final status, so Post ignores that error and
  // returns the status. The row with exactly 4096 stays within the bound and is read to its end.
  for (const auto& c : cases) {
    stub.SetBodySize(c.body);
    Delivery d = SendVia(stub, c.status, {"8.8.8.8"});
    if (c.want.empty()) {
      EXPECT_TRUE(d.status.has_value()) << c.status << ": " << d.status.error().message();
    } else {
      ASSERT_FALSE(d.status.has_value()) << c.status;
      EXPECT_EQ(d.status.error().message(), c.want);
    }
  }
}

TEST(SenderTest, ConnectionsAreKeptForTheNextMessage) {
  PushServiceStub stub;
  auto sender = Sender::New(Key(), "mailto:ops@example.com", 5 * base::kSecond,
                            NewSafeClient(5 * base::kSecond, stub.Hooks({"8.8.8.8"})));
  ASSERT_TRUE(sender.has_value());
  // The sends run one after another, so each Post puts its connection set back before the next one
  // takes it. The paths differ but the host does not, which is enough for curl to use the open
  // connection again.
  for (int i = 0; i < 3; ++i) {
    Subscription sub{"https://push.example.com/wpush/" + std::to_string(i), B64(kUaPublic), B64(kAuth)};
    base::Status st = (*sender)->Send(base::Context::Background(), sub);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  EXPECT_EQ(stub.connections(), 1);
  EXPECT_EQ(stub.requests().size(), 3u);
  // A client of its own opens a connection of its own.
  Delivery other = SendVia(stub, 201, {"8.8.8.8"});
  EXPECT_TRUE(other.status.has_value());
  EXPECT_EQ(other.connections, 1);
}

// A resolver that ignores its context and stalls until released.
struct StalledResolver {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
  };
  // Shared with the hook's copies, because the lookup runs on a detached thread that may outlive
  // this object. The mutex and condition variable must exist until the last such thread is done
  // with them.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  DialHooks::Resolve Hook() const {
    // Captures the gate by value and not `this`, for the same reason. Each call reports its
    // arrival, then blocks; the address it returns after the release reaches a caller that has
    // long stopped waiting.
    return [gate = gate](const base::Context&, const std::string&) -> base::Result<std::vector<base::IpAddr>> {
      std::unique_lock<std::mutex> lock(gate->mu);
      ++gate->entered;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released; });
      return std::vector<base::IpAddr>{*base::IpAddr::Parse("8.8.8.8")};
    };
  }
  // Blocks until at least `n` lookups have begun. The count never goes down, so lookups that are
  // still stuck from earlier sends are included.
  void WaitEntered(int n) const {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered >= n; });
  }
  // Lets the stuck lookup threads run to their end; without the release they would wait forever.
  ~StalledResolver() {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
};

TEST(SenderTest, ResolutionEndsWithTheRequestsDeadlineOrCancellation) {
  PushServiceStub stub;
  StalledResolver stalled;
  DialHooks hooks = stub.Hooks({"8.8.8.8"});
  hooks.resolve = stalled.Hook();
  auto sender = Sender::New(Key(), "mailto:ops@example.com", base::kSecond, NewSafeClient(base::kSecond, hooks));
  ASSERT_TRUE(sender.has_value());
  auto started = std::chrono::steady_clock::now();
  Subscription sub{"https://push.example.com/wpush/abc", B64(kUaPublic), B64(kAuth)};
  base::Status st = (*sender)->Send(base::Context::Background(), sub);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deliver web push notification");
  // The bound is one second. The lower limit leaves a little room for timing and shows that the
  // send really waited; the upper one shows that it did not wait for the resolver, which is still
  // blocked.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));

  // The caller's cancellation ends the wait too, long before the client's
  // own time bound.
  auto client = NewSafeClient(30 * base::kSecond, hooks);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for the second lookup, since the first one from above is still stuck and counted.
  // Cancelling only then makes sure that Post is already waiting in ResolveWithin, and not stopped
  // by its check of the context before the lookup starts.
  std::thread canceller([&, cancel = cancel] {
    stalled.WaitEntered(2);
    cancel();
  });
  started = std::chrono::steady_clock::now();
  auto got = client->Post(ctx, *ValidateEndpoint("https://push.example.com/x"), {}, "x");
  took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "resolve web push endpoint");
  // Far below the client's 30 s, so it must have been the cancellation that ended the wait.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(stub.connections(), 0);
}

// HTTP/2 against caddy: the same answers as over HTTP/1.1, one connection
// for several messages, and a receiver that offers nothing but h2.
TEST(SenderTest, SpeaksHttp2WithTheSameOutcomes) {
  testing::CaddyReceiver receiver;
  ASSERT_TRUE(receiver.Start().has_value());
  int dials = 0;
  auto sender = Sender::New(Key(), "mailto:ops@example.com", 5 * base::kSecond,
                            NewSafeClient(5 * base::kSecond, receiver.Hooks(receiver.port(), &dials)));
  ASSERT_TRUE(sender.has_value());
  // Sends through the one Sender above, so the paths share its client and its kept connections.
  auto send = [&](const std::string& path) {
    return (*sender)->Send(base::Context::Background(),
                           {"https://push.example.com" + path, B64(kUaPublic), B64(kAuth)});
  };
  for (const char* path : {"/reuse/1", "/reuse/2", "/reuse/3"}) {
    base::Status st = send(path);
    EXPECT_TRUE(st.has_value()) << path << ": " << st.error().message();
  }
  EXPECT_EQ(dials, 1);
  auto reused = receiver.Requests("/reuse/", 3);
  ASSERT_EQ(reused.size(), 3u);
  for (const auto& r : reused) {
    EXPECT_EQ(r.proto, "HTTP/2.0") << r.uri;
    // The same remote port for all three requests confirms from the receiver's side what the dial
    // count says: they travelled over one connection.
    EXPECT_EQ(r.remote_port, reused.front().remote_port) << r.uri;
  }

  base::Status long201 = send("/long201/a");
  EXPECT_TRUE(long201.has_value()) << long201.error().message();
  for (const char* path : {"/long404/a", "/long410/a"}) {
    base::Status st = send(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_TRUE(base::Is(st.error(), ErrSubscriptionGone)) << path << ": " << st.error().message();
  }
  auto long_answers = receiver.Requests("/long", 3);
  ASSERT_EQ(long_answers.size(), 3u);
  for (const auto& r : long_answers) EXPECT_EQ(r.proto, "HTTP/2.0") << r.uri;

  // The hooks fix the port, so the h2-only listener needs a client of its own. Post is called
  // directly because it returns the number 201, where Send would only say Ok.
  auto h2_only = NewSafeClient(5 * base::kSecond, receiver.Hooks(receiver.h2_only_port()));
  auto got = h2_only->Post(base::Context::Background(), *ValidateEndpoint("https://push.example.com/only-h2"), {},
                           "x");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 201);
  auto only = receiver.Requests("/only-h2", 1);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only.front().proto, "HTTP/2.0");
}

TEST(SenderTest, EveryResolvedAddressMustBePublic) {
  PushServiceStub stub;
  // The mixed lists put the private address both last and first, so a check that looked at just
  // one end of the list would let one of them through.
  for (std::vector<std::string> addresses : std::vector<std::vector<std::string>>{
           {"::ffff:127.0.0.1"}, {"100.64.0.1"}, {"64:ff9b::a00:1"}, {"10.0.0.1"}, {"198.18.0.1"},
           {"127.0.0.1"}, {"8.8.8.8", "10.0.0.1"}, {"10.0.0.1", "8.8.8.8"}, {"2a00:1450::1", "fd00::1"}}) {
    Delivery d = SendVia(stub, 201, addresses);
    ASSERT_FALSE(d.status.has_value()) << addresses.front();
    EXPECT_EQ(d.status.error().message(), "deliver web push notification");
    EXPECT_EQ(d.connections, 0) << addresses.front();
  }
  // The client itself names the refusal, and dials nothing: a public first
  // address is not tried while another one is private.
  Endpoint endpoint = *ValidateEndpoint("https://push.example.com/x");
  int dials = 0;
  // Wraps the stub's connect hook to count calls. `inner` copies the original before the
  // assignment replaces it; calling hooks.connect_to inside would make the hook call itself.
  // `dials` is held by reference and must outlive the clients built from these hooks.
  auto counted = [&](std::vector<std::string> addresses) {
    DialHooks hooks = stub.Hooks(std::move(addresses));
    hooks.connect_to = [&dials, inner = hooks.connect_to](const base::IpAddr& ip, uint16_t port) {
      ++dials;
      return inner(ip, port);
    };
    return hooks;
  };
  auto refused = NewSafeClient(5 * base::kSecond, counted({"8.8.8.8", "10.0.0.1"}))
                     ->Post(base::Context::Background(), endpoint, {}, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "web push endpoint resolved to a non-public address");
  EXPECT_EQ(dials, 0);

  // All public: an address that does not connect gives way to the next.
  DialHooks fallback = counted({"8.8.8.8", "1.1.1.1"});
  // Replaces the counting wrapper, so it has to count for itself. The first address is sent to a
  // port that refuses and the second to the stub, which makes two dials for one delivered message.
  fallback.connect_to = [&dials, port = stub.port()](const base::IpAddr& ip, uint16_t) {
    ++dials;
    // Nothing listens on port 1.
    return std::pair<std::string, uint16_t>("127.0.0.1", ip.String() == "8.8.8.8" ? 1 : port);
  };
  auto delivered = NewSafeClient(5 * base::kSecond, fallback)->Post(base::Context::Background(), endpoint, {}, "x");
  ASSERT_TRUE(delivered.has_value()) << delivered.error().message();
  EXPECT_EQ(*delivered, 201);
  EXPECT_EQ(dials, 2);

  DialHooks nowhere = stub.Hooks({"8.8.8.8"});
  // The only address fails to connect, so curl has nothing left to try and reports that it could
  // not connect. Post gives this case its own message.
  nowhere.connect_to = [](const base::IpAddr&, uint16_t) { return std::pair<std::string, uint16_t>("127.0.0.1", 1); };
  auto unreachable = NewSafeClient(5 * base::kSecond, nowhere)->Post(base::Context::Background(), endpoint, {}, "x");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "connect to web push endpoint");

  // A lookup that succeeds with an empty list is reported just like one that fails.
  auto unresolved =
      NewSafeClient(5 * base::kSecond, stub.Hooks({}))->Post(base::Context::Background(), endpoint, {}, "x");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message(), "resolve web push endpoint");
}

TEST(SenderTest, UntrustedCertificateFails) {
  PushServiceStub stub;
  DialHooks hooks = stub.Hooks({"8.8.8.8"});
  // Without the extra root the client does not set its own CA blob, and the stub's certificate has
  // no trusted issuer. The TCP connection succeeds but the TLS handshake does not, so the error is
  // the general delivery one and not the one for a failed connect.
  hooks.extra_root_pem.clear();
  auto client = NewSafeClient(5 * base::kSecond, hooks);
  auto got = client->Post(base::Context::Background(), *ValidateEndpoint("https://push.example.com/x"), {}, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "deliver web push notification");
}

}  // namespace
}  // namespace skelmir::webpush

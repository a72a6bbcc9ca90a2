/*
 * Each operation turns its input into one HTTPS request, accepts a single exact status code, and
 * fails with a fixed kind of message otherwise. Client::New checks the origin and credential once
 * and stores what later requests need, so the send methods don't check them again. Send and
 * SendEncoded differ only in where the encoded batch comes from and meet in SendBody, which posts
 * it and compares the acknowledgement with the batch. SendAlertTransition follows the same path
 * with its own URL and a special error for refusals. Enroll and RevokeSource hold no client, so
 * they repeat the input checks and call Exchange directly instead of going through the connection
 * pool.
 */
#include "agentclient/client.h"

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_first.h"
#include "base/text.h"
#include "base/url.h"
#include "model/canonical.h"
#include "model/envelope.h"
#include "model/identifier.h"
#include "nativeprotocol/header_map.h"
#include "nativeprotocol/headers.h"

namespace skelmir::agentclient {
namespace {

// Both bounds are inclusive and count the whole credential, prefix included.
constexpr size_t kMinCredentialBytes = 48;
constexpr size_t kMaxCredentialBytes = 512;
// An exact length: the six bytes of the token prefix leave 64 for the rest.
constexpr size_t kTokenBytes = 70;
constexpr std::string_view kCredentialPrefix = "skl1.";
constexpr std::string_view kTokenPrefix = "skle1.";

// Credentials and tokens are placed in an Authorization header line, where a space or line break
// inside the value would split it.
bool HasWhiteSpace(std::string_view text) {
  return text.find_first_of(" \t\r\n") != std::string_view::npos;
}

// The credential's outer form, without the source ID.
bool CredentialShapeOk(std::string_view credential) {
  return credential.size() >= kMinCredentialBytes && credential.size() <= kMaxCredentialBytes &&
         credential.starts_with(kCredentialPrefix) && !HasWhiteSpace(credential);
}

// Trailing data is kept apart from an invalid value because callers report the two with different
// messages.
enum class Decoded { kOk, kInvalid, kTrailing };

// Strict reading of one answer: the first value must read under `members`;
// anything but white space after it is trailing data.
Decoded DecodeAnswer(std::string_view body, std::initializer_list<base::JsonMember> members) {
  // The members are read before the trailing flag is looked at, so an answer with both faults
  // counts as kInvalid. The targets in `members` may already have been written when the result is
  // not kOk, so callers must return before using them.
  base::Result<base::FirstJsonValue> doc = base::ParseFirstJsonValue(body);
  if (!doc || !base::ReadJsonObject(doc->doc.root(), members)) return Decoded::kInvalid;
  return doc->trailing ? Decoded::kTrailing : Decoded::kOk;
}

// A SHA-256 in hex: 64 digits that decode to 32 bytes.
bool IsDigest(std::string_view text) {
  base::Result<std::string> raw = base::HexDecode(text);
  return raw && raw->size() == 32;
}

std::string StatusMessage(std::string_view what, long status) {
  return std::string(what) + " returned HTTP " + std::to_string(status);
}

}  // namespace

base::Result<std::string> CheckOrigin(std::string_view server_url) {
  const char* kMessage = "server URL must be an absolute HTTPS origin";
  std::optional<base::UrlParts> url = base::ParseUrl(server_url);
  // The scheme is lowered for this comparison only; the returned origin keeps the caller's
  // spelling. A path such as "//" is refused here, which is why removing one slash below is
  // enough.
  if (!url || base::ToLower(url->scheme) != "https" || url->host.empty() || url->has_user ||
      !url->opaque.empty() || (!url->path.empty() && url->path != "/") || url->has_query ||
      url->has_fragment) {
    return base::Fail(kMessage);
  }
  std::string origin(server_url);
  // The request paths appended to the origin begin with "/", so a slash left here would be
  // doubled.
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

base::Result<std::string> SourceIdFromCredential(std::string_view credential) {
  if (!CredentialShapeOk(credential)) return base::Fail("invalid source credential");
  // The shape check guarantees the prefix and thus at least one ".", so rfind can't return npos.
  // In "skl1.abc.<secret>" the last dot is at 8 and the ID is the 3 bytes from index 5.
  size_t last = credential.rfind('.');
  std::string_view id = credential.substr(kCredentialPrefix.size(), last - kCredentialPrefix.size());
  // If the prefix's own dot is the last one, `last` is 4 and the length computed above wraps
  // around; substr clamps it, and the first test then rejects the credential. The second test
  // rejects an empty secret.
  if (last < kCredentialPrefix.size() || last + 1 == credential.size() || !model::ValidID(id)) {
    return base::Fail("invalid source credential");
  }
  return std::string(id);
}

std::string SafeCause(std::string_view cause) {
  std::string out;
  size_t runes = 0;
  // The limit counts decoded characters, not bytes, so the result can be longer than 256 bytes.
  while (!cause.empty() && runes < 256) {
    base::DecodedRune r = base::DecodeRune(cause);
    // A width of at least one makes every pass shorten `cause`, so the loop ends even if the
    // decoder reports size zero.
    size_t width = r.size == 0 ? 1 : r.size;
    if (r.rune < 32 || r.rune == 127) {
      out.push_back(' ');
    } else {
      out.append(cause.substr(0, width));
    }
    cause.remove_prefix(width);
    ++runes;
  }
  // Trimming comes after the cut, so a cause that starts with 256 blanks yields the fallback text
  // even if words follow them.
  std::string trimmed(base::TrimSpace(out));
  return trimmed.empty() ? "transport error" : trimmed;
}

// The origin is checked before the credential, so its error is the one reported when both are bad.
// No request is made here.
base::Result<Client> Client::New(std::string_view server_url, std::string_view credential,
                                 Transport transport) {
  base::Result<std::string> origin = CheckOrigin(server_url);
  if (!origin) return base::Fail(origin.error());
  base::Result<std::string> source = SourceIdFromCredential(credential);
  if (!source) return base::Fail(source.error());
  Client client;
  client.ingest_url_ = *origin + "/api/v2/ingest/native";
  client.transition_url_ = *origin + "/api/v1/agent/alert-transition";
  client.credential_ = std::string(credential);
  // Kept for SendAlertTransition, which compares it with the source named in the acknowledgement.
  client.source_id_ = std::move(*source);
  // Holding the pool by pointer lets the Client be moved out of this function while the pool stays
  // at one address.
  client.connections_ = std::make_unique<ConnectionPool>(std::move(transport));
  return client;
}

base::Result<storage::Ack> Client::Send(const base::Context& ctx, const model::Batch& batch) {
  base::Result<std::string> body = model::EncodeBatch(batch);
  if (!body) return base::Fail("encode native batch");
  // The envelope is built from the same bytes that are sent, and must be built before `body` is
  // moved away.
  base::Result<model::BatchEnvelope> envelope = batch.Envelope(*body);
  if (!envelope) return base::Fail("encode native batch envelope");
  return SendBody(ctx, batch, std::move(*body), *envelope);
}

base::Result<storage::Ack> Client::SendEncoded(const base::Context& ctx, const model::Batch& batch,
                                               std::string canonical, std::string digest) {
  if (canonical.empty()) return base::Fail("encode native batch envelope");
  // The caller's digest is taken as given and not recomputed here, so it must belong to
  // `canonical`. The envelope has to be made before `canonical` is moved into SendBody.
  model::BatchEnvelope envelope = model::CanonicalEnvelope(batch, canonical, std::move(digest));
  return SendBody(ctx, batch, std::move(canonical), envelope);
}

// `body` must be the encoding that `envelope` describes, since the two travel together and nothing
// here compares them.
base::Result<storage::Ack> Client::SendBody(const base::Context& ctx, const model::Batch& batch,
                                            std::string body,
                                            const model::BatchEnvelope& envelope) {
  nativeprotocol::HeaderMap envelope_headers;
  nativeprotocol::SetHeaders(envelope_headers, envelope);
  Request request{.method = "POST", .url = ingest_url_, .body = std::move(body)};
  request.headers = {{"Authorization", "Bearer " + credential_},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  // The envelope goes out as header lines after the three fixed ones, leaving the body as the bare
  // batch encoding.
  for (const auto& [name, value] : envelope_headers.lines()) request.headers.emplace_back(name, value);

  base::Result<Response> response = connections_->Exchange(ctx, request);
  if (!response) {
    return base::Fail("ingestion request failed (" + SafeCause(response.error().message()) + ")");
  }
  // Other success codes, such as 200, are failures too.
  if (response->status != 202) return base::Fail(StatusMessage("ingestion", response->status));
  storage::Ack ack;
  Decoded decoded = DecodeAnswer(response->body, {
                                                     {"source_id", base::JsonInto(&ack.source_id)},
                                                     {"stream_id", base::JsonInto(&ack.stream_id)},
                                                     {"sequence", base::JsonInto(&ack.sequence)},
                                                     {"digest", base::JsonInto(&ack.digest)},
                                                     {"batch_digest", base::JsonInto(&ack.batch_digest)},
                                                     {"duplicate", base::JsonInto(&ack.duplicate)},
                                                 });
  if (decoded == Decoded::kInvalid) return base::Fail("invalid ingestion acknowledgement");
  if (decoded == Decoded::kTrailing) return base::Fail("ingestion acknowledgement has trailing data");
  // The two digests are treated differently: `batch_digest` must equal the one sent, while
  // `digest` is only checked for its form. `duplicate` is not judged but passed on to the caller.
  if (ack.source_id != batch.source_id || ack.stream_id != batch.stream_id ||
      ack.sequence != batch.sequence || !IsDigest(ack.digest) || !IsDigest(ack.batch_digest) ||
      ack.batch_digest != envelope.batch_digest) {
    return base::Fail("ingestion acknowledgement does not match batch");
  }
  return ack;
}

base::Result<storage::SourceAlertTransitionAck> Client::SendAlertTransition(
    const base::Context& ctx, const model::AlertTransition& transition) {
  base::Result<std::string> body = model::EncodeAlertTransition(transition);
  if (!body) return base::Fail("encode source alert transition");
  // Computed before the request so that a digest failure sends nothing; the acknowledgement is
  // compared with it at the end.
  base::Result<std::string> digest = transition.Digest();
  if (!digest) return base::Fail(digest.error());
  Request request{.method = "POST", .url = transition_url_, .body = std::move(*body)};
  request.headers = {{"Authorization", "Bearer " + credential_},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  base::Result<Response> response = connections_->Exchange(ctx, request);
  if (!response) return base::Fail("source alert transition request failed");
  if (response->status != 202) {
    std::string message = StatusMessage("source alert transition", response->status);
    long st = response->status;
    // A 400, 404 or 409 carries ErrTransitionRefused as its cause, so Is() finds it and the runner
    // drops the transition. A 401, 408, 429 or 503 gets the same message form without that cause,
    // which leaves the transition open to another attempt.
    if (st >= 400 && st < 500 && st != 401 && st != 408 && st != 429) {
      return base::Fail(base::Error::WithCause(message, agent::ErrTransitionRefused));
    }
    return base::Fail(message);
  }
  storage::SourceAlertTransitionAck ack;
  Decoded decoded =
      DecodeAnswer(response->body, {
                                       {"source_id", base::JsonInto(&ack.source_id)},
                                       {"rule_id", base::JsonInto(&ack.rule_id)},
                                       {"rule_revision", base::JsonInto(&ack.rule_revision)},
                                       {"agent_epoch", base::JsonInto(&ack.agent_epoch)},
                                       {"sequence", base::JsonInto(&ack.sequence)},
                                       {"digest", base::JsonInto(&ack.digest)},
                                       {"duplicate", base::JsonInto(&ack.duplicate)},
                                   });
  if (decoded == Decoded::kInvalid) return base::Fail("invalid source alert transition acknowledgement");
  if (decoded == Decoded::kTrailing) {
    return base::Fail("source alert transition acknowledgement has trailing data");
  }
  // The expected source is the one taken from the credential in New, while the other values come
  // from the transition itself.
  if (ack.source_id != source_id_ || ack.rule_id != transition.rule_id ||
      ack.rule_revision != transition.rule_revision || ack.agent_epoch != transition.agent_epoch ||
      ack.sequence != transition.sequence || ack.digest != *digest) {
    return base::Fail("source alert transition acknowledgement does not match transition");
  }
  return ack;
}

base::Result<EnrollmentResult> Enroll(const base::Context& ctx, std::string_view server_url,
                                      std::string_view token, Transport transport) {
  base::Result<std::string> origin = CheckOrigin(server_url);
  if (!origin) return base::Fail(origin.error());
  // A malformed token is refused before anything is sent.
  if (token.size() != kTokenBytes || !token.starts_with(kTokenPrefix) || HasWhiteSpace(token)) {
    return base::Fail("invalid enrollment token");
  }
  // There is no body: the token in the Authorization header is all that identifies the enrollment.
  Request request{.method = "POST", .url = *origin + "/api/v1/agent/enroll"};
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Accept", "application/json"}};
  base::Result<Response> response = Exchange(ctx, transport, request);
  if (!response) return base::Fail("enrollment request failed");
  if (response->status != 201) return base::Fail(StatusMessage("enrollment", response->status));
  EnrollmentResult result;
  Decoded decoded = DecodeAnswer(response->body, {
                                                     {"source_id", base::JsonInto(&result.source_id)},
                                                     {"credential", base::JsonInto(&result.credential)},
                                                 });
  if (decoded == Decoded::kInvalid) return base::Fail("invalid enrollment response");
  if (decoded == Decoded::kTrailing) return base::Fail("enrollment response has trailing data");
  // Ties the two answers together: for source ID "abc" the credential must begin with "skl1.abc.",
  // so a credential issued for another source is not accepted.
  std::string prefix = std::string(kCredentialPrefix) + result.source_id + ".";
  if (!model::ValidID(result.source_id) || !CredentialShapeOk(result.credential) ||
      !result.credential.starts_with(prefix)) {
    return base::Fail("invalid source credential");
  }
  return result;
}

base::Status RevokeSource(const base::Context& ctx, std::string_view server_url,
                          std::string_view credential, Transport transport) {
  base::Result<std::string> origin = CheckOrigin(server_url);
  if (!origin) return base::Fail(origin.error());
  // Only the outer form is checked, not the source ID inside. The request names no source either;
  // the credential alone tells the server which one is meant.
  if (!CredentialShapeOk(credential)) return base::Fail("invalid source credential");
  Request request{.method = "DELETE", .url = *origin + "/api/v1/agent/source"};
  request.headers = {{"Authorization", "Bearer " + std::string(credential)}};
  base::Result<Response> response = Exchange(ctx, transport, request);
  if (!response) return base::Fail("source revocation request failed");
  // Success is 204 alone, and the answer's body is not read.
  if (response->status != 204) return base::Fail(StatusMessage("source revocation", response->status));
  return base::Ok();
}

}  // namespace skelmir::agentclient

// Agent endpoints: enrollment, self-revocation and edge alert transitions.
// Bearer-authenticated; no browser checks.
#include <algorithm>

#include "base/json_writer.h"
#include "httpcore/body.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "model/decode.h"

namespace skelmir::httpserver {
namespace {

constexpr char kEnrollmentRequired[] = "valid enrollment required";
constexpr char kAuthRequired[] = "source authentication required";
constexpr char kTransitionRejected[] = "source alert transition rejected";
constexpr int64_t kMaxTransitionBytes = 65536;

// The bearer value when it begins with `prefix`.
std::optional<std::string> PrefixedBearer(const httpmsg::Request& req, std::string_view prefix) {
  // The prefix tells the two kinds of bearer value apart: "skl1." for source credentials, "skle1."
  // for enrollment tokens. They differ at the fourth character, so a value of one kind is refused
  // here before the store is asked.
  auto value = Bearer(req.headers.Get("Authorization"));
  if (!value || !value->starts_with(prefix)) return std::nullopt;
  return value;
}

}  // namespace

// On nullopt the refusal belongs in `res`, so a caller just returns.
std::optional<Server::IngestCaller> Server::EnterAuthenticatedIngest(const httpmsg::Request& req,
                                                                     httpmsg::Response& res) {
  auto credential = PrefixedBearer(req, "skl1.");
  if (!credential) {
    WriteProblem(res, 401, kAuthRequired);
    return std::nullopt;
  }
  // Runs before a slot is taken, so a caller with a bad credential never holds one. It runs again
  // on a second run of the handler, even though the slot is kept.
  auto source = store_->Authenticate(req.context, *credential);
  if (!source) {
    WriteIngestStoreError(res, source.error(), 401, kAuthRequired);
    return std::nullopt;
  }
  // A second run of the handler (its body has been read meanwhile) finds
  // the slot its first run took.
  static const char kSlotKey = 0;
  // The key is the address of kSlotKey, not its value, so it has to be one static object shared by
  // both runs.
  if (auto kept = httpcore::KeptForRequest(req, &kSlotKey)) {
    return IngestCaller{std::move(*credential), std::move(*source), IngestSlot(std::move(kept), &ingest_release_)};
  }
  auto slot = EnterIngest(res);
  if (!slot) return std::nullopt;
  // Must come before the return below, which moves the slot away together with its token_.
  httpcore::KeepForRequest(req, &kSlotKey, slot->token_);
  return IngestCaller{std::move(*credential), std::move(*source), std::move(*slot)};
}

void Server::EnrollAgent(const httpmsg::Request& req, httpmsg::Response& res) {
  auto token = PrefixedBearer(req, "skle1.");
  if (!token) return WriteProblem(res, 401, kEnrollmentRequired);
  // Checked before the token is redeemed, so a request refused for its body leaves the token
  // usable.
  auto body = httpcore::ReadBody(req, 0);
  if (!body || !body->empty()) {
    return WriteProblem(res, 400, "enrollment request body must be empty");
  }
  auto redeemed = store_->RedeemEnrollment(req.context, *token, Now());
  if (!redeemed) return WriteProblem(res, 401, kEnrollmentRequired);
  std::string json;
  base::JsonWriter w(json);
  w.BeginObject();
  w.StringMember("source_id", redeemed->enrollment.source_id);
  w.StringMember("credential", redeemed->credential);
  w.EndObject();
  WriteJSON(res, 201, json);
}

void Server::RevokeAgentSource(const httpmsg::Request& req, httpmsg::Response& res) {
  auto credential = PrefixedBearer(req, "skl1.");
  if (!credential) return WriteProblem(res, 401, kAuthRequired);
  auto source = store_->Authenticate(req.context, *credential);
  if (!source) return WriteProblem(res, 401, kAuthRequired);
  // The id comes from the authenticated source, never from the request, so a credential can revoke
  // only its own source.
  if (auto s = store_->RevokeSource(req.context, source->id); !s) {
    return WriteProblem(res, 503, "source revocation unavailable");
  }
  res.status = 204;
  res.body.clear();
}

void Server::RecordAgentAlertTransition(const httpmsg::Request& req, httpmsg::Response& res) {
  auto caller = EnterAuthenticatedIngest(req, res);
  if (!caller) return;

  // The caller is admitted first, so an unauthenticated request gets 401 whatever its body holds.
  auto body = httpcore::ReadBody(req, kMaxTransitionBytes);
  if (!body) return WriteProblem(res, 400, "invalid source alert transition");
  auto transition = model::DecodeAlertTransition(*body, model::UnknownMembers::kRefuse);
  if (!transition) return WriteProblem(res, 400, "invalid source alert transition");
  auto ack = store_->RecordSourceAlertTransition(req.context, caller->credential, *transition, Now());
  // 422 and the rejection text are passed for a refusal by the store; an unreadable or malformed
  // body has already been answered with 400.
  if (!ack) return WriteIngestStoreError(res, ack.error(), 422, kTransitionRejected);
  WriteJSON(res, 202, ack->ToJSON());
}

}  // namespace skelmir::httpserver

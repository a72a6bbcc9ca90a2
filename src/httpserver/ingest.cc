// Native ingest: POST /api/v1/ingest/native (a batch alone) and
// POST /api/v2/ingest/native (a batch with its envelope in headers, whose
// retried deliveries are acknowledged again without being stored).
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "httpcore/body.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "model/decode.h"
#include "nativeprotocol/headers.h"

namespace skelmir::httpserver {
namespace {

constexpr char kInvalidBatch[] = "invalid native batch";
constexpr char kRejected[] = "batch rejected";

nativeprotocol::HeaderMap EnvelopeHeaders(const httpmsg::Header& headers) {
  nativeprotocol::HeaderMap out;
  // Header lines are added one at a time, so a repeated name is handed over as often as it was
  // sent.
  for (const auto& [name, value] : headers.lines()) out.Add(name, value);
  return out;
}

// Hashes the body as it streams in; it matches the envelope when it was read
// whole within the limit, has the envelope's length and its SHA-256.
bool ReplayBodyMatches(const httpmsg::Request& req, int64_t limit,
                       const model::BatchEnvelope& envelope) {
  base::Sha256Hasher hasher;
  int64_t total = 0;
  auto read = httpcore::ReadBodyChunks(req, limit, [&](std::string_view chunk) {
    hasher.Update(chunk);
    total += static_cast<int64_t>(chunk.size());
  });
  // A failed read leaves a hash of only part of the body, so it counts as a mismatch.
  if (!read) return false;
  base::Sha256Digest digest = hasher.Finish();
  return total == envelope.encoded_bytes &&
         base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size())) ==
             envelope.wire_digest;
}

// A batch over the record limit is refused as validation would refuse it;
// any other decoding failure is an invalid body.
void WriteDecodeProblem(httpmsg::Response& res, const base::Error& error) {
  if (error.Is(model::ErrTooManyRecords)) return WriteProblem(res, 422, kRejected);
  WriteProblem(res, 400, kInvalidBatch);
}

}  // namespace

// Decodes the whole body and stores it. There is no envelope to recognize a retry by, so an
// accepted batch is announced without a duplicate check.
void Server::IngestV1(const httpmsg::Request& req, httpmsg::Response& res) {
  auto caller = EnterAuthenticatedIngest(req, res);
  if (!caller) return;

  // A negative configured limit is treated as zero.
  int64_t limit = std::max<int64_t>(options_.max_body_bytes, 0);
  auto body = httpcore::ReadBody(req, limit);
  if (!body) return WriteProblem(res, 400, kInvalidBatch);
  caller->slot.Decoded(body->size());
  auto batch = model::DecodeBatch(*body, model::UnknownMembers::kRefuse);
  if (!batch) return WriteDecodeProblem(res, batch.error());
  auto ack = store_->Ingest(req.context, caller->credential, *batch, Now());
  if (!ack) return WriteIngestStoreError(res, ack.error(), 422, kRejected);
  PublishRefresh(caller->source.scope.organization_id, batch->signal);
  WriteJSON(res, 202, ack->ToJSON());
}

// Checks the envelope before touching the body, then takes one of two paths. A replay is only
// hashed and confirmed, while a new batch is read, decoded and stored. The body is a stream, so a
// request must take just one of them.
void Server::IngestFramed(const httpmsg::Request& req, httpmsg::Response& res) {
  auto caller = EnterAuthenticatedIngest(req, res);
  if (!caller) return;

  auto media = ParseMediaType(req.headers.Get("Content-Type"));
  // Parameters are refused too, so "application/json; charset=utf-8" gets 415.
  if (!media || media->type != "application/json" || media->has_parameters) {
    return WriteProblem(res, 415, "native JSON content type required");
  }
  auto envelope = nativeprotocol::ParseHeaders(EnvelopeHeaders(req.headers), options_.max_body_bytes);
  if (!envelope) return WriteProblem(res, 400, "invalid native batch envelope");
  int64_t limit = std::max<int64_t>(options_.max_body_bytes, 0);

  auto replay = store_->CheckNativeReplay(req.context, caller->credential, *envelope);
  if (!replay) return WriteIngestStoreError(res, replay.error(), 422, kRejected);
  if (replay->replay) {
    // The envelope alone does not prove a retry, so the body must match its length and digest
    // before the delivery is acknowledged again.
    if (!ReplayBodyMatches(req, limit, *envelope)) {
      return WriteProblem(res, 400, "native batch body does not match envelope");
    }
    // The acknowledgement comes from this second call, made after the body has been verified, and
    // not from the earlier check. Nothing is announced on this path.
    auto confirmed = store_->ConfirmNativeReplay(req.context, caller->credential, *envelope);
    if (!confirmed) return WriteIngestStoreError(res, confirmed.error(), 422, kRejected);
    return WriteJSON(res, 202, confirmed->ToJSON());
  }

  auto body = httpcore::ReadBody(req, limit);
  if (!body) return WriteProblem(res, 400, kInvalidBatch);
  caller->slot.Decoded(body->size());
  auto batch = model::DecodeBatch(*body, model::UnknownMembers::kRefuse);
  if (!batch) return WriteDecodeProblem(res, batch.error());
  // The raw body goes along with the decoded batch because the envelope's length and digest
  // describe the encoded bytes.
  auto ack = store_->IngestNative(req.context, caller->credential, *batch, *envelope, *body, Now());
  if (!ack) return WriteIngestStoreError(res, ack.error(), 422, kRejected);
  // The store can still report a duplicate although the earlier check found no replay, for
  // instance when two deliveries of one batch overlap. It is acknowledged as usual but not
  // announced again.
  if (!ack->duplicate) PublishRefresh(caller->source.scope.organization_id, batch->signal);
  WriteJSON(res, 202, ack->ToJSON());
}

}  // namespace skelmir::httpserver

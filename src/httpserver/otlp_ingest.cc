// OTLP over HTTP in its protobuf form: POST /v1/logs, /v1/metrics and
// /v1/traces. Each request from an enrolled source becomes the next batch
// of the source's fixed stream for that signal ("otlp-logs", ...).
#include "httpcore/body.h"
#include "httpserver/otlp_body.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "otlp/otlp.h"

namespace skelmir::httpserver {
namespace {

constexpr char kProtobufType[] = "application/x-protobuf";
constexpr char kBodyTooLarge[] = "OTLP request body exceeds limit";

}  // namespace

httpmsg::Handler Server::BindOTLP(std::string signal) {
  return [this, signal = std::move(signal)](const httpmsg::Request& req, httpmsg::Response& res) {
    IngestOTLP(signal, req, res);
  };
}

void Server::IngestOTLP(std::string_view signal, const httpmsg::Request& req,
                        httpmsg::Response& res) {
  auto caller = EnterAuthenticatedIngest(req, res);
  if (!caller) return;

  auto media = ParseMediaType(req.headers.Get("Content-Type"));
  if (!media || media->type != kProtobufType || media->has_parameters) {
    return WriteProblem(res, 415, "OTLP protobuf content type required");
  }
  auto body = ReadOTLPBody(req, options_.max_body_bytes);
  if (!body) {
    if (body.error().Is(httpcore::ErrBodyTooLarge)) {
      // The rest of an oversized body is never read: the connection ends
      // with this answer even when the whole body had already arrived.
      res.headers.Set("Connection", "close");
      return WriteProblem(res, 413, kBodyTooLarge);
    }
    if (body.error().Is(ErrOTLPBodyTooLarge)) return WriteProblem(res, 413, kBodyTooLarge);
    if (body.error().Is(ErrOTLPContentEncoding)) {
      return WriteProblem(res, 415, "unsupported OTLP content encoding");
    }
    return WriteProblem(res, 400, "invalid OTLP request body");
  }
  caller->slot.Decoded(body->size());
  base::Time now = Now();
  auto records = otlp::Decode(signal, *body, now);
  if (!records) return WriteProblem(res, 400, "invalid OTLP protobuf payload");
  model::Signal model_signal = otlp::ModelSignal(signal);
  auto ack = store_->IngestAuto(req.context, caller->credential, otlp::StreamID(signal),
                                model_signal, std::move(*records), now);
  if (!ack) return WriteIngestStoreError(res, ack.error(), 422, "OTLP batch rejected");
  PublishRefresh(caller->source.scope.organization_id, model_signal);

  auto success = otlp::SuccessResponse(signal);
  if (!success) return WriteProblem(res, 500, "OTLP response unavailable");
  res.status = 200;
  res.headers.Set("Content-Type", kProtobufType);
  res.headers.Set("Content-Length", std::to_string(success->size()));
  res.body = std::move(*success);
}

}  // namespace skelmir::httpserver

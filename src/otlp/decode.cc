/*
 * Turns an encoded OTLP export request into model observations. Decode checks its inputs, hands
 * the body to the mapper for the signal and passes on the records or the error. Its branches
 * accept the same three names as KnownSignal, which guards ModelSignal and SuccessResponse, so a
 * new signal has to be added in both places.
 */
#include "otlp/mapping.h"
#include "otlp/otlp.h"

namespace skelmir::otlp {
namespace {

constexpr char kUnsupportedSignal[] = "unsupported OTLP signal";

bool KnownSignal(std::string_view signal) {
  return signal == kSignalLogs || signal == kSignalMetrics || signal == kSignalTraces;
}

}  // namespace

model::Signal ModelSignal(std::string_view signal) {
  return KnownSignal(signal) ? model::Signal(signal) : model::Signal();
}

std::string StreamID(std::string_view signal) { return "otlp-" + std::string(signal); }

base::Result<std::vector<model::Observation>> Decode(std::string_view signal, std::string_view body,
                                                     base::Time received_at) {
  // Checked before the signal, so an empty body reports this error even under an unknown signal
  // name.
  if (body.empty() || received_at.IsZero()) {
    return base::Fail("OTLP request is empty or missing collection time");
  }
  std::vector<model::Observation> out;
  base::Status mapped;
  if (signal == kSignalLogs) {
    mapped = DecodeLogs(body, out);
  } else if (signal == kSignalTraces) {
    mapped = DecodeTraces(body, out);
  } else if (signal == kSignalMetrics) {
    mapped = DecodeMetrics(body, out);
  } else {
    return base::Fail(kUnsupportedSignal);
  }
  if (!mapped) return base::Fail(mapped.error());
  // A body can map without error and still hold no record, for example a resource with an empty
  // scope; that is a failure too.
  if (out.empty()) return base::Fail("OTLP request contains no supported records");
  return out;
}

base::Result<std::string> SuccessResponse(std::string_view signal) {
  if (!KnownSignal(signal)) return base::Fail(kUnsupportedSignal);
  // Every field of an export response is empty on success, and an empty
  // message encodes as no bytes.
  return std::string();
}

}  // namespace skelmir::otlp

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "otlp/mapping.h"
#include "otlp/otlp.h"

namespace skelmir::otlp {
namespace {

constexpr int kMessageNestingLimit = 64;
constexpr size_t kMaxFirstArenaBlock = 64 << 20;
constexpr char kUnsupportedSignal[] = "unsupported OTLP signal";

// The protobuf library logs every string field with invalid UTF-8 it
// refuses. Those bodies come from outside and are answered as invalid, so
// the library's own messages would only let a sender flood the log; fatal
// ones still reach standard error.
void QuietProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char* file, int line,
                                       const std::string& message) {
      if (level == google::protobuf::LOGLEVEL_FATAL) {
        std::fprintf(stderr, "protobuf %s:%d: %s\n", file, line, message.c_str());
      }
    });
  });
}

// Parses `body` as one `Message` allocated on `arena`; nullptr when it is
// not a valid encoding or nests messages deeper than the limit. Fields the
// definitions do not declare are never read.
template <typename Message>
const Message* Parse(std::string_view body, google::protobuf::Arena& arena) {
  if (body.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  QuietProtobufLog();
  Message* message = google::protobuf::Arena::CreateMessage<Message>(&arena);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  in.SetRecursionLimit(kMessageNestingLimit);
  if (!message->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return nullptr;
  return message;
}

template <typename Message>
base::Status ParseAndMap(std::string_view body,
                         base::Status (*map)(const Message&, std::vector<model::Observation>&),
                         std::vector<model::Observation>& out) {
  // Parsed messages take about twice their wire size; one first block of
  // that size spares the allocator a series of growing blocks.
  google::protobuf::ArenaOptions options;
  options.start_block_size = std::clamp<size_t>(2 * body.size(), 4096, kMaxFirstArenaBlock);
  options.max_block_size = std::max(options.start_block_size, options.max_block_size);
  google::protobuf::Arena arena(options);
  const Message* message = Parse<Message>(body, arena);
  if (message == nullptr) return base::Fail("invalid OTLP protobuf payload");
  return map(*message, out);
}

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
  if (body.empty() || received_at.IsZero()) {
    return base::Fail("OTLP request is empty or missing collection time");
  }
  std::vector<model::Observation> out;
  base::Status mapped;
  if (signal == kSignalLogs) {
    mapped = ParseAndMap<::opentelemetry::proto::logs::v1::LogsData>(body, DecodeLogs, out);
  } else if (signal == kSignalTraces) {
    mapped = ParseAndMap<::opentelemetry::proto::trace::v1::TracesData>(body, DecodeTraces, out);
  } else if (signal == kSignalMetrics) {
    mapped =
        ParseAndMap<::opentelemetry::proto::metrics::v1::MetricsData>(body, DecodeMetrics, out);
  } else {
    return base::Fail(kUnsupportedSignal);
  }
  if (!mapped) return base::Fail(mapped.error());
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

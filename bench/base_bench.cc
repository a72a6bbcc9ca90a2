// Hot paths of the base library: JSON encoding and strict decoding of
// record-sized documents, and text quoting.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace skelmir::base {
namespace {

// The j delimiter is needed because the user agent ends in a parenthesis followed by a quote,
// which would close a plain raw string too early.
const std::string kRecordJson =
    R"j({"name":"caddy.http.request","time":"2024-05-01T10:00:00.5Z","status":200,)j"
    R"j("duration":0.0123,"attributes":{"host":"example.org","method":"GET",)j"
    R"j("path":"/api/v1/items?page=2&sort=name","user_agent":"Mozilla/5.0 (X11; Linux)"}})j";

// Covers text that needs no escaping. The string is cleared, not rebuilt, so its buffer is reused
// and allocation hardly counts.
void BM_AppendJsonStringAscii(benchmark::State& state) {
  const std::string text(256, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AppendJsonStringAscii);

void BM_AppendJsonStringMixed(benchmark::State& state) {
  // Each piece mixes a two-byte character, markup characters, a newline and a byte that is not
  // valid UTF-8. Pieces are added whole: 13 bytes each, so 20 of them make 260.
  std::string text;
  while (text.size() < 256) text += "caf\u00e9 <b>&\n\xff ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts input bytes, not the longer escaped output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AppendJsonStringMixed);

void BM_WriteRecord(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    JsonWriter w(out);
    w.BeginObject();
    w.StringMember("name", "caddy.http.request");
    w.StringMember("time", "2024-05-01T10:00:00.5Z");
    w.IntMember("status", 200);
    w.Key("duration");
    w.Double(0.0123);
    w.Key("attributes");
    // The map is built inside the loop, so its allocations are part of the measured time.
    w.SortedStringMap(
        std::map<std::string, std::string>{{"host", "example.org"}, {"method", "GET"}});
    w.EndObject();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteRecord);

void BM_ParseAndReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    Result<JsonDocument> doc = JsonDocument::Parse(kRecordJson);
    // Fresh targets in each iteration keep the cost of filling new strings in the figure.
    std::string name, time, host;
    int64_t status = 0;
    double duration = 0;
    Status s = ReadJsonObject(
        doc->root(),
        {{"name", JsonInto(&name)},
         {"time", JsonInto(&time)},
         {"status", JsonInto(&status)},
         {"duration", JsonInto(&duration)},
         {"attributes", [&](const JsonValue& v) {
            // The record has four attributes and only host is read, so this nested call must allow
            // unknown members; the outer call lists all five of its own.
            return ReadJsonObject(v, {{"host", JsonInto(&host)}}, JsonObjectRules::IgnoreUnknown());
          }}});
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecordJson.size()));
}
BENCHMARK(BM_ParseAndReadRecord);

void BM_Quote(benchmark::State& state) {
  // The space after \x01 ends the escape; a hex digit there would become part of it.
  const std::string text = "user \u00e9 said \"hi\"\t\x01 and left";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(text));
}
BENCHMARK(BM_Quote);

}  // namespace
}  // namespace skelmir::base

/*
 * Builds the record that describes an executable and prints it as a text line or a JSON object.
 * MakeInfo puts the list from Features() into the record, and the printers read nothing but the
 * record they are given, so they work for any values a caller supplies. RunCommand parses its
 * flags first and then picks the printer.
 */
#include "version/version.h"

#include "base/json_writer.h"

namespace skelmir::version {

// The list is a function-local static: it is built on the first call, with initialization
// synchronized by the language, and later calls return the same object.
const std::vector<std::string>& Features() {
  static const std::vector<std::string> features = {
      "native-ingest-v1",
      "native-ingest-v2",
      "raw-zstd-segments",
      "sqlite-projections",
      "observed-materialization-v1",
      "typed-query-v1",
      "dashboard-v2",
      "organization-access-v1",
      "agent-tail-v1",
      "agent-enrollment-v1",
      "retention-v1",
      "cold-archive-v1",
      "metric-rollup-5m-v1",
      "vorn-candidate-v1",
  };
  return features;
}

Info MakeInfo(std::string version, std::string commit, std::string date, std::string toolchain) {
  return Info{std::move(version), std::move(commit), std::move(date), std::move(toolchain),
              Features()};
}

std::string FormatText(const Info& info) {
  return "skelmir " + info.version + " (" + info.commit + ", " + info.toolchain + ")\n";
}

std::string FormatJson(const Info& info) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.String(info.version);
  w.Key("commit");
  w.String(info.commit);
  w.Key("date");
  w.String(info.date);
  w.Key("toolchain");
  w.String(info.toolchain);
  w.Key("features");
  w.BeginArray();
  for (const std::string& feature : info.features) w.String(feature);
  w.EndArray();
  w.EndObject();
  out += '\n';
  return out;
}

base::Result<std::string> RunCommand(const Info& info, const std::vector<std::string>& args,
                                     base::FlagSet::Output flag_output) {
  base::FlagSet flags("version");
  bool json = false;
  flags.BoolVar(&json, "json", false, "print machine-readable version information");
  // An empty callback is not installed, so the flag set keeps its own default output.
  if (flag_output) flags.SetOutput(std::move(flag_output));
  if (auto st = flags.Parse(args); !st) return base::Fail(st.error());
  return json ? FormatJson(info) : FormatText(info);
}

}  // namespace skelmir::version

// Build information and the `version` command.
//
// The values are fixed when the executable is built (the entry passes them
// in); this module only holds the record, its two printed forms and the
// command that chooses between them. Everything here is thread-safe.
#ifndef SKELMIR_VERSION_VERSION_H_
#define SKELMIR_VERSION_VERSION_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace skelmir::version {

struct Info {
  std::string version;    // release version text
  std::string commit;     // source revision, 40 lowercase hexadecimal digits
  std::string date;       // build time, RFC 3339 in UTC
  std::string toolchain;  // compiler that built the executable
  std::vector<std::string> features;
};

// The capability names every build advertises, in their fixed order.
const std::vector<std::string>& Features();

// The record of this build from its parts, with Features() filled in.
Info MakeInfo(std::string version, std::string commit, std::string date, std::string toolchain);

// "skelmir <version> (<commit>, <toolchain>)\n" (the date is not shown).
std::string FormatText(const Info& info);

// One compact JSON object and "\n": keys "version", "commit", "date",
// "toolchain", "features" in that order.
std::string FormatJson(const Info& info);

// The `version` command: flag set "version" with one boolean flag `json`.
// Leftover arguments are ignored. On success returns what to print on
// standard output; a flag error (after the flag set has written its message
// and usage to `flag_output`) is returned unchanged.
base::Result<std::string> RunCommand(const Info& info, const std::vector<std::string>& args,
                                     base::FlagSet::Output flag_output = nullptr);

}  // namespace skelmir::version

#endif  // SKELMIR_VERSION_VERSION_H_

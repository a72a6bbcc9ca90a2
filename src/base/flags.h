// Command-line flags with the behaviour of Go's flag package.
//
//   FlagSet flags("check");
//   std::string config;
//   bool dev = false;
//   flags.StringVar(&config, "config", "/etc/x.json", "absolute configuration path");
//   flags.BoolVar(&dev, "dev", false, "development mode");
//   if (auto st = flags.Parse(args); !st) return st;   // args without the command
//   if (!flags.Args().empty()) ...                      // positional arguments
//
// Syntax: "-x" or "--x"; "-x=v" or "-x v" ("-x v" not for booleans, which
// take "-x" or "-x=false" with the texts 1 t T TRUE true True / 0 f F FALSE
// false False). Parsing stops at the first argument that is not a flag, at
// "-", or after "--" (which is consumed). A repeated flag keeps the last
// value. Integers are read in base 0 ("010" is 8, "0x10" is 16, "0b1", "0o7",
// "1_000"). Durations use ParseDuration.
//
// Failures print the error and the usage ("Usage of <name>:" and the flag
// list) to the output (standard error by default) and return the error:
//   "flag provided but not defined: -x"
//   "invalid value \"x\" for flag -n: parse error"
//   "invalid boolean value \"x\" for -b: parse error"
//   "flag needs an argument: -n"
//   "bad flag syntax: ---x"
// "-h" and "-help" (unless defined) print the usage and return ErrHelp.
//
// A FlagSet is not thread-safe; the pointers given to the *Var methods must
// outlive it. Registering a name twice is a programming error and aborts.
#ifndef SKELMIR_BASE_FLAGS_H_
#define SKELMIR_BASE_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace skelmir::base {

// Returned by Parse for "-h" / "-help": "flag: help requested".
inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  // Receives the usage and error texts (complete lines).
  using Output = std::function<void(std::string_view text)>;

  // `name` appears in "Usage of <name>:" (e.g. "check", "agent enroll").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registers a flag and stores its default in *target at once.
  void StringVar(std::string* target, std::string name, std::string default_value,
                 std::string usage);
  void BoolVar(bool* target, std::string name, bool default_value, std::string usage);
  void Int64Var(int64_t* target, std::string name, int64_t default_value, std::string usage);
  void DurationVar(Duration* target, std::string name, Duration default_value, std::string usage);

  // Parses `args` (without the program or command name). May be called once.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line (even with its default).
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }

  // Redirects usage and error texts; an empty function restores stderr.
  void SetOutput(Output output);
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // The flag list, sorted by name, in Go's PrintDefaults layout:
  //   "  -config string\n    \tabsolute path (default \"/etc/x.json\")\n"
  std::string Defaults() const;

 private:
  struct Flag;
  void Add(std::unique_ptr<Flag> flag);
  Status Failf(std::string message);
  void Emit(std::string_view text);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  Output output_;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_FLAGS_H_

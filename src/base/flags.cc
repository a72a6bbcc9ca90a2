/*
 * Parses command-line arguments in the style of Go's flag package into variables owned by the
 * caller. Registering a flag writes its default to the target at once and stores the target's
 * address with a type tag; Parse later looks each argument up by name, converts its text and
 * writes through that address. Flags must therefore be registered before Parse, and their targets
 * must still exist when it runs. Whatever follows the flags is kept as positional arguments, and
 * most errors are printed with the usage text as well as returned.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace skelmir::base {
namespace {

// write(2) may accept only part of the text, so the loop continues from where it stopped. When
// nothing could be written it gives up silently, since there is no other place to report it.
void WriteStderr(std::string_view text) {
  size_t left = text.size();
  const char* p = text.data();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The reason Go's flag package gives for any value that does not parse.
Error ValueError(const Error& err) {
  if (err.Is(ErrRange)) return Error::New("value out of range");
  return Error::New("parse error");
}

}  // namespace

// target has no type of its own: kind alone decides what Set casts it to, so the two must agree.
// The registration functions below pair them.
struct FlagSet::Flag {
  enum class Kind { kString, kBool, kInt64, kDuration };
  Kind kind;
  std::string name;
  std::string usage;
  std::string default_text;
  void* target;

  // Stores the parsed value, or returns the short reason it is invalid.
  Status Set(std::string_view value) {
    // The numeric, boolean and duration cases write the target only after parsing succeeded, so an
    // invalid value leaves the earlier one in place.
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return Ok();
      case Kind::kBool: {
        auto v = ParseBool(value);
        if (!v) return Fail(ValueError(v.error()));
        *static_cast<bool*>(target) = *v;
        return Ok();
      }
      case Kind::kInt64: {
        auto v = ParseInt(value, 0, 64);
        if (!v) return Fail(ValueError(v.error()));
        *static_cast<int64_t*>(target) = *v;
        return Ok();
      }
      case Kind::kDuration: {
        auto v = ParseDuration(value);
        // Durations do not tell a range error from a syntax error, unlike the two cases above.
        if (!v) return Fail(Error::New("parse error"));
        *static_cast<Duration*>(target) = *v;
        return Ok();
      }
    }
    return Fail("parse error");
  }

  // The default that needs no "(default ...)" note.
  bool DefaultIsZero() const {
    // Compares the text saved at registration, not the target, which Parse may have changed by the
    // time usage is printed.
    switch (kind) {
      case Kind::kString:
        return default_text.empty();
      case Kind::kBool:
        return default_text == "false";
      case Kind::kInt64:
        return default_text == "0";
      case Kind::kDuration:
        return default_text == "0s";
    }
    return false;
  }

  // The type word shown after the flag name, unless the usage names one in
  // back quotes (which are then removed from the usage).
  void TypeAndUsage(std::string* type, std::string* text) const {
    *text = usage;
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      // With the usage "write to `file` now" the type becomes "file" and the text "write to file
      // now". A single back quote without a partner stays in the text and the type word comes from
      // kind.
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        *type = usage.substr(open + 1, close - open - 1);
        *text = usage.substr(0, open) + *type + usage.substr(close + 1);
        return;
      }
    }
    switch (kind) {
      case Kind::kString:
        *type = "string";
        break;
      case Kind::kBool:
        *type = "";
        break;
      case Kind::kInt64:
        *type = "int";
        break;
      case Kind::kDuration:
        *type = "duration";
        break;
    }
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

void FlagSet::Add(std::unique_ptr<Flag> flag) {
  // A second flag of the same name is a mistake in the program, not in the user's input, so it
  // stops the process at once. The message goes straight to stderr, past any output set with
  // SetOutput.
  if (flags_.count(flag->name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag->name.c_str());
    std::abort();
  }
  std::string key = flag->name;
  flags_.emplace(std::move(key), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value,
                        std::string usage) {
  *target = default_value;
  // The target was given its copy above, before default_value is moved from here; the other order
  // could leave it with an emptied string.
  Add(std::make_unique<Flag>(Flag{Flag::Kind::kString, std::move(name), std::move(usage),
                                  std::move(default_value), target}));
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  // The spelling "false" matters, as DefaultIsZero compares with it to leave out the note.
  Add(std::make_unique<Flag>(Flag{Flag::Kind::kBool, std::move(name), std::move(usage),
                                  default_value ? "true" : "false", target}));
}

void FlagSet::Int64Var(int64_t* target, std::string name, int64_t default_value,
                       std::string usage) {
  *target = default_value;
  Add(std::make_unique<Flag>(Flag{Flag::Kind::kInt64, std::move(name), std::move(usage),
                                  Sprintf("%lld", static_cast<long long>(default_value)), target}));
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration default_value,
                          std::string usage) {
  *target = default_value;
  Add(std::make_unique<Flag>(Flag{Flag::Kind::kDuration, std::move(name), std::move(usage),
                                  FormatDuration(default_value), target}));
}

void FlagSet::SetOutput(Output output) { output_ = std::move(output); }

void FlagSet::Emit(std::string_view text) {
  if (output_) {
    output_(text);
  } else {
    WriteStderr(text);
  }
}

// The returned error holds just the message, without the newline or the usage. It is moved last
// because Emit still needs it.
Status FlagSet::Failf(std::string message) {
  Emit(message + "\n");
  Emit(Usage());
  return Fail(std::move(message));
}

// True only for flags that Parse stored a value for. A flag given explicitly with its default
// value counts; one left at its default does not.
bool FlagSet::IsSet(std::string_view name) const { return actual_.count(name) != 0; }

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string type, usage;
    flag->TypeAndUsage(&type, &usage);
    if (!type.empty()) line += " " + type;
    // A one-letter boolean fits on the same line as its usage.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      // Further lines of a usage text get the same indent as the first.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!flag->DefaultIsZero()) {
      // Strings are quoted so that spaces in a default can be seen.
      if (flag->kind == Flag::Kind::kString) {
        line += " (default " + Quote(flag->default_text) + ")";
      } else {
        line += " (default " + flag->default_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

// Stops at the first argument that is not a flag. With an integer n and a boolean v, {"-n", "5",
// "--v=false", "x", "-y"} sets n to 5 and v to false and leaves "x" and "-y" as positional. A
// repeated flag overwrites its earlier value, and flags stored before an error keep their new
// values.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a positional argument, or "-"
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Refuses forms such as "---x" and "-=x". i has not moved yet, so the bad argument itself is
    // the first one left in args_; the later errors leave only what follows the flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return Failf("bad flag syntax: " + s);
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-name=a=b" has the value "a=b", and "-name=" has an empty value
    // that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      // Reached only when the program defines no flag of that name itself. Usage is printed
      // without an error message, and ErrHelp lets the caller tell a request for help from a
      // mistake.
      if (name == "help" || name == "h") {
        Emit(Usage());
        return Fail(ErrHelp);
      }
      return Failf("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = *it->second;
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags as a positional argument.
    if (flag.kind == Flag::Kind::kBool) {
      if (!has_value) value = "true";
      if (auto st = flag.Set(value); !st) {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Failf("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                     st.error().message());
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) {
          args_.clear();
          return Failf("flag needs an argument: -" + std::string(name));
        }
        // Taken as it stands, even when it starts with "-", so "-n -5" passes "-5" as the value.
        value = args[i];
        ++i;
      }
      if (auto st = flag.Set(value); !st) {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Failf("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                     st.error().message());
      }
    }
    // Placed after Set, so a flag whose value was refused is not recorded by this occurrence.
    actual_.emplace(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace skelmir::base

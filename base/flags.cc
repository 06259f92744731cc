#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "base/format.h"

namespace cobble {

struct FlagSet::Flag {
  enum Kind { kString, kDuration, kBool };
  Kind kind;
  std::string usage;
  std::string default_note;  // " (default ...)" for the listing; empty for a zero default
  std::string str;           // kString: the value
  Duration dur{};            // kDuration: the value
  bool flag = false;         // kBool: the value

  // Parses `text` into the value; the error text follows "for flag -name: ".
  Error Set(const std::string& text) {
    if (kind == kString) {
      str = text;
      return Error();
    }
    if (kind == kBool) {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      auto in = [&text](const auto& words) {
        return std::find(std::begin(words), std::end(words), text) != std::end(words);
      };
      if (!in(kTrue) && !in(kFalse)) return Error::New("parse error");
      flag = in(kTrue);
      return Error();
    }
    Result<Duration> d = ParseDuration(text);
    // The parser's own wording repeats the value, which the complaint already quotes.
    if (!d.ok()) return Error::New("parse error");
    dur = *d;
    return Error();
  }

  // A boolean flag shows no type word: it takes no value after a blank.
  const char* TypeWord() const {
    return kind == kString ? "string" : kind == kDuration ? "duration" : "";
  }
};

namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // nothing sensible to do when standard error is gone
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Splits a usage text into its type word and the text to show. A back-quoted word in the
// usage is the type word (possibly empty) and loses its quotes; otherwise `type_word` is.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const char* type_word) {
  size_t open = usage.find('`');
  size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
  if (close == std::string::npos) return {type_word, usage};
  std::string word = usage.substr(open + 1, close - open - 1);
  return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
}

std::string IndentLines(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(WriteStderr) {}

FlagSet::~FlagSet() = default;

void FlagSet::Define(const std::string& name, std::unique_ptr<Flag> flag) {
  // Such names could never be given on a command line; defining one is a bug in the caller.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos ||
      flags_.count(name) != 0) {
    WriteStderr(Sprintf("%s flag redefined or malformed: %s\n", name_, name));
    std::abort();
  }
  flags_[name] = std::move(flag);
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::kString;
  flag->usage = std::move(usage);
  if (!def.empty()) flag->default_note = " (default " + Quote(def) + ")";
  flag->str = std::move(def);
  std::string* value = &flag->str;
  Define(name, std::move(flag));
  return value;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::kDuration;
  flag->usage = std::move(usage);
  if (def != Duration::zero()) flag->default_note = " (default " + FormatDuration(def) + ")";
  flag->dur = def;
  Duration* value = &flag->dur;
  Define(name, std::move(flag));
  return value;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::kBool;
  flag->usage = std::move(usage);
  if (def) flag->default_note = " (default true)";
  flag->flag = def;
  bool* value = &flag->flag;
  Define(name, std::move(flag));
  return value;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) {
  out_ = out ? std::move(out) : WriteStderr;
}

void FlagSet::Write(std::string_view text) const { out_(text); }

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t next = 0;
  bool done = false;
  while (!done) {
    Error err = ParseOne(args, &next, &done);
    if (err) return err;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Error();
}

Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t* next, bool* done) {
  if (*next >= args.size()) {
    *done = true;
    return Error();
  }
  const std::string& arg = args[*next];
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;  // the first positional argument ("-" alone is one)
    return Error();
  }
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (arg.size() == 2 && dashes == 2) {
    ++*next;  // "--" ends the flags and is not itself an argument
    *done = true;
    return Error();
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Errorf("bad flag syntax: %s", arg));
  }
  ++*next;
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp;
    }
    return Fail(Errorf("flag provided but not defined: -%s", name));
  }
  if (it->second->kind == Flag::kBool) {
    if (!has_value) value = "true";
    if (Error err = it->second->Set(value)) {
      return Fail(Errorf("invalid boolean value %q for -%s: %v", value, name, err));
    }
    return Error();
  }
  if (!has_value && *next < args.size()) {
    value = args[(*next)++];  // a flag's value may itself begin with "-"
    has_value = true;
  }
  if (!has_value) return Fail(Errorf("flag needs an argument: -%s", name));
  if (Error err = it->second->Set(value)) {
    return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, err));
  }
  return Error();
}

Error FlagSet::Fail(Error err) const {
  Write(err.Text() + "\n");
  PrintUsage();
  return err;
}

void FlagSet::PrintUsage() const {
  Write(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    auto [word, usage] = UnquoteUsage(flag->usage, flag->TypeWord());
    std::string line = "  -" + name;
    if (!word.empty()) line += " " + word;
    // A one-letter flag without a type word keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    Write(line + IndentLines(usage) + flag->default_note + "\n");
  }
}

}  // namespace cobble

// Command-line flags with the familiar single- and double-dash rules:
//
//   -name value   --name value   -name=value   --name=value
//
// Parsing stops at the first argument that is not a flag ("-" alone and "" count as
// positional) or after a lone "--", which is consumed; what is left is Args(). A string or
// duration flag always takes a value: the text after "=", or else the next argument whatever it
// looks like. A boolean flag alone means true and takes a value only after "=" ("-fdpass=false"),
// never from the next argument.
//
// Failures are returned, never acted on: an unknown flag, a missing value or a value the flag
// cannot take makes Parse write one complaint line and the usage listing to the output, and
// return an error with the complaint's text. "-h", "-help" and "--help" (unless defined as
// flags) write the usage listing alone and return ErrHelp.
//
//   FlagSet flags("tunnel-broker");
//   std::string* socket = flags.String("socket", "", "the broker's Unix socket");
//   Duration* idle = flags.DurationFlag("idle", 30 * kSecond, "exit after this long ...");
//   RETURN_IF_ERROR(flags.Parse(args));
//
// Thread-safety: a FlagSet belongs to one thread.
#ifndef COBBLE_BASE_FLAGS_H_
#define COBBLE_BASE_FLAGS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble {

// Returned by Parse for a help request; matched with Is.
inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  // `name` heads the usage listing ("Usage of <name>:").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag and returns where its value lives, holding `def` until Parse sets it. The
  // pointer is owned by the FlagSet and valid as long as it is. Defining a name twice, or a
  // name that is empty, starts with "-" or contains "=", is a programming error and aborts.
  std::string* String(const std::string& name, std::string def, std::string usage);
  // Values are duration texts such as "90s", "5m" or "1h30m" (ParseDuration); one that does
  // not parse fails with `invalid value "x" for flag -name: parse error`.
  Duration* DurationFlag(const std::string& name, Duration def, std::string usage);
  // Values after "=" are 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False; any other
  // fails with `invalid boolean value "x" for -name: parse error`.
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses `args` (without the program name). Returns ErrHelp for a help request, otherwise
  // a leaf error with the complaint: "flag provided but not defined: -x", "flag needs an
  // argument: -x", "bad flag syntax: ---x", `invalid value "v" for flag -x: parse error`.
  // Flags parsed before a failure keep their new values.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags (empty before Parse).
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // Where complaints and the usage listing go; the default writes to standard error.
  void SetOutput(std::function<void(std::string_view)> out);

  // Writes "Usage of <name>:\n" and then the listing of PrintDefaults.
  void PrintUsage() const;
  // Writes every flag in name order, two lines each:
  //   "  -idle duration\n    \texit after this long with no connection (default 30s)\n"
  // The type word is the back-quoted word of the usage text when it has one (the quotes are
  // dropped), else "string" or "duration". The default is shown when it is not the empty
  // text or zero duration; a string default in double quotes.
  void PrintDefaults() const;

 private:
  struct Flag;

  void Define(const std::string& name, std::unique_ptr<Flag> flag);
  // One step of Parse: consumes the flag at args[*next] (and its value), advancing *next.
  // Sets *done when the flags end there.
  Error ParseOne(const std::vector<std::string>& args, size_t* next, bool* done);
  Error Fail(Error err) const;
  void Write(std::string_view text) const;

  const std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // ordered by name for the listing
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
};

}  // namespace cobble

#endif  // COBBLE_BASE_FLAGS_H_

/*
 * Checks how a FlagSet turns an argument list into flag values, leftover positionals, an Error and
 * printed text. Defining a flag hands back a pointer, Parse runs next, and the checks then read
 * the value through that pointer, the leftovers from Args() and the text caught by the SetOutput
 * callback. The table tests build a new flag set for each case, so nothing carries over between
 * cases. Messages and usage listings are compared as whole strings, so a change in wording, order
 * or spacing fails here.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobble {
namespace {

using Args = std::vector<std::string>;

// The broker's flag set: one string and one duration flag, output captured.
struct BrokerFlags {
  // Must stay the first member: the initializers of socket and idle call into it, and members are
  // initialized in declaration order.
  FlagSet flags{"tunnel-broker"};
  std::string out;
  std::string* socket = flags.String("socket", "", "the broker's Unix socket");
  Duration* idle =
      flags.DurationFlag("idle", 30 * kSecond, "exit after this long with no connection");

  // The callback holds this, so the fixture has to stay at one address; a copy would still write
  // into the first object's out.
  BrokerFlags() {
    flags.SetOutput([this](std::string_view text) { out.append(text); });
  }
};

// Flags are listed by name, not in definition order: socket is defined first but idle is printed
// first. The empty default of socket is left out, while 30s is shown.
constexpr const char* kBrokerUsage =
    "Usage of tunnel-broker:\n"
    "  -idle duration\n"
    "    \texit after this long with no connection (default 30s)\n"
    "  -socket string\n"
    "    \tthe broker's Unix socket\n";

TEST(FlagSetTest, ParsesEveryFlagFormAndStopsAtFirstPositional) {
  struct Case {
    const char* name;
    Args args;
    std::string socket;
    Duration idle;
    Args rest;
  };
  // A name ends at the first '=', so "-socket=a=b" gives "a=b". Without '=', the next argument is
  // taken whatever it looks like, which is why "-x" becomes the socket and "-5s" a negative
  // duration. A bare "0" is a valid duration even without a unit. A lone "--" is dropped from the
  // leftovers, but a lone "-" is kept.
  const Case cases[] = {
      {"no arguments", {}, "", 30 * kSecond, {}},
      {"single dash, separate value", {"-socket", "/s"}, "/s", 30 * kSecond, {}},
      {"double dash, separate value", {"--socket", "/s"}, "/s", 30 * kSecond, {}},
      {"single dash with =", {"-socket=/s"}, "/s", 30 * kSecond, {}},
      {"double dash with =", {"--socket=/s", "--idle=1h30m"}, "/s", 90 * kMinute, {}},
      {"empty value after =", {"--socket=", "x"}, "", 30 * kSecond, {"x"}},
      {"value may start with a dash", {"--socket", "-x", "--idle", "-5s"}, "-x", -5 * kSecond, {}},
      {"value keeps later =", {"-socket=a=b"}, "a=b", 30 * kSecond, {}},
      {"last occurrence wins", {"-idle", "5m", "-idle", "0"}, "", Duration::zero(), {}},
      {"stops at first positional",
       {"-socket", "/s", "box", "--idle", "1s"},
       "/s",
       30 * kSecond,
       {"box", "--idle", "1s"}},
      {"lone -- is consumed", {"--", "-socket", "x"}, "", 30 * kSecond, {"-socket", "x"}},
      {"only the first -- is consumed", {"--", "--"}, "", 30 * kSecond, {"--"}},
      {"lone - is positional", {"-", "-socket", "x"}, "", 30 * kSecond, {"-", "-socket", "x"}},
      {"empty argument is positional",
       {"", "-socket", "x"},
       "",
       30 * kSecond,
       {"", "-socket", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFlags f;
    ASSERT_TRUE(f.flags.Parse(c.args).ok());
    EXPECT_EQ(*f.socket, c.socket);
    EXPECT_EQ(*f.idle, c.idle);
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(FlagSetTest, FailuresPrintComplaintThenUsageAndReturnIt) {
  struct Case {
    const char* name;
    Args args;
    const char* error;
  };
  // Complaints about a flag show its name with one dash and without the "=value" part, so
  // "--server=a" is reported as -server. Syntax complaints repeat the argument as typed. "5" fails
  // as a duration because it has no unit.
  const Case cases[] = {
      {"unknown single dash", {"-x"}, "flag provided but not defined: -x"},
      {"unknown double dash shows one dash",
       {"--server=a", "box"},
       "flag provided but not defined: -server"},
      {"missing value", {"--socket"}, "flag needs an argument: -socket"},
      {"missing value after a good flag",
       {"-idle", "1s", "-socket"},
       "flag needs an argument: -socket"},
      {"bad duration", {"--idle", "x"}, "invalid value \"x\" for flag -idle: parse error"},
      {"bad duration after =", {"-idle=5"}, "invalid value \"5\" for flag -idle: parse error"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"dash then =", {"-=x"}, "bad flag syntax: -=x"},
      {"double dash then =", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFlags f;
    Error err = f.flags.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(Is(err, ErrHelp));
    // Full equality also proves that the complaint and the usage are each printed once, in that
    // order.
    EXPECT_EQ(f.out, std::string(c.error) + "\n" + kBrokerUsage);
  }
}

TEST(FlagSetTest, HelpRequestPrintsUsageOnlyAndReturnsErrHelp) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=yes"}) {
    SCOPED_TRACE(arg);
    BrokerFlags f;
    // "x" is no valid duration, so a parser that read past the help request would return a parse
    // error instead of ErrHelp.
    Error err = f.flags.Parse({"-socket", "/s", arg, "-idle", "x"});
    EXPECT_TRUE(Is(err, ErrHelp));
    EXPECT_EQ(err.Text(), "flag: help requested");
    EXPECT_EQ(f.out, kBrokerUsage);
    EXPECT_EQ(*f.idle, 30 * kSecond);  // parsing stopped at the request
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet flags("x");
  std::string out;
  flags.SetOutput([&](std::string_view text) { out.append(text); });
  std::string* help = flags.String("help", "", "topic");
  // Once defined, help takes the next argument like any string flag, so "ssh" is its value and not
  // a positional.
  ASSERT_TRUE(flags.Parse({"--help", "ssh"}).ok());
  EXPECT_EQ(*help, "ssh");
  EXPECT_EQ(out, "");
  // "-h" is still a help request: only the defined name changes meaning.
  EXPECT_TRUE(Is(flags.Parse({"-h"}), ErrHelp));
}

TEST(FlagSetTest, UsageListingShowsDefaultsAsDefinedNotAsParsed) {
  FlagSet flags("cobble-ssh");
  std::string out;
  flags.SetOutput([&](std::string_view text) { out.append(text); });
  // The backquoted word replaces "string" as the value's placeholder and loses its quotes in the
  // text. The default is printed quoted, with its inner quotes escaped.
  flags.String("server", "https://a \"b\"", "the control plane of the `URL` to use");
  // A line break in the description continues under the same indent.
  flags.String("z", "", "first line\nsecond line");
  flags.DurationFlag("idle", Duration::zero(), "no default shown for zero");
  flags.DurationFlag("wait", 1500 * kMillisecond, "wait");
  ASSERT_TRUE(flags.Parse({"-server", "other", "-wait", "1h"}).ok());
  flags.PrintUsage();
  EXPECT_EQ(out,
            "Usage of cobble-ssh:\n"
            "  -idle duration\n"
            "    \tno default shown for zero\n"
            "  -server URL\n"
            "    \tthe control plane of the URL to use (default \"https://a \\\"b\\\"\")\n"
            "  -wait duration\n"
            "    \twait (default 1.5s)\n"
            "  -z string\n"
            "    \tfirst line\n"
            "    \tsecond line\n");
}

TEST(FlagSetTest, ParseAgainReplacesArgs) {
  BrokerFlags f;
  ASSERT_TRUE(f.flags.Parse({"a", "b"}).ok());
  // Has no positionals, so leftovers of the first call, "a" and "b", would show up in Args() if
  // they were kept.
  ASSERT_TRUE(f.flags.Parse({"-socket", "s"}).ok());
  EXPECT_TRUE(f.flags.Args().empty());
}

TEST(FlagSetTest, BooleanFlagTakesAValueOnlyAfterEquals) {
  struct Case {
    const char* name;
    Args args;
    bool want;
    Args rest;
    // Null means the parse must succeed; when set, want and rest are not checked.
    const char* error = nullptr;
  };
  // "--fdpass false" therefore yields true and leaves "false" as a positional; only "=false" or
  // "=0" turns the flag off. "1" and "True" are accepted too, but "yes" and an empty value are
  // errors.
  const Case cases[] = {
      {"absent", {"box"}, false, {"box"}},
      {"alone", {"--fdpass", "box", "22"}, true, {"box", "22"}},
      {"single dash", {"-fdpass", "box"}, true, {"box"}},
      {"next argument stays positional", {"--fdpass", "false"}, true, {"false"}},
      {"=false", {"--fdpass=false", "box"}, false, {"box"}},
      {"=0 after =1", {"-fdpass=1", "-fdpass=0"}, false, {}},
      {"=True", {"-fdpass=True"}, true, {}},
      {"beside a string flag", {"-fdpass", "-server", "s", "box"}, true, {"box"}},
      {"=yes",
       {"-fdpass=yes"},
       false,
       {},
       "invalid boolean value \"yes\" for -fdpass: parse error"},
      {"empty after =",
       {"-fdpass="},
       false,
       {},
       "invalid boolean value \"\" for -fdpass: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet flags("cobble-ssh");
    std::string out;
    flags.SetOutput([&](std::string_view text) { out.append(text); });
    bool* fdpass = flags.Bool("fdpass", false, "pass the connection");
    std::string* server = flags.String("server", "", "the server");
    Error err = flags.Parse(c.args);
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      // A boolean is listed without a type word, and its false default is not shown.
      EXPECT_EQ(out, std::string(c.error) +
                         "\nUsage of cobble-ssh:\n  -fdpass\n    \tpass the connection\n"
                         "  -server string\n    \tthe server\n");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*fdpass, c.want);
    EXPECT_EQ(flags.Args(), c.rest);
    // Only one case passes -server, and it is found by its name, so renaming that case means
    // changing this string too.
    EXPECT_EQ(*server, std::string(c.name) == "beside a string flag" ? "s" : "");
  }
}

TEST(FlagSetDeathTest, RedefiningAFlagAborts) {
  FlagSet flags("x");
  flags.String("socket", "", "");
  // The second definition has another type, which shows that the name alone causes the clash.
  // EXPECT_DEATH runs the statement in a child process and matches "redefined" against its stderr.
  EXPECT_DEATH(flags.DurationFlag("socket", kSecond, ""), "redefined");
}

}  // namespace
}  // namespace cobble

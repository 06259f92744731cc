/*
 * Exercises the building blocks of the proxy command in isolation and then the whole of run. The
 * early tests feed argument lists, names, environment values, account files and paths to the
 * exposed steps and compare exact results or error texts. The later ones point COBBLE_STATE_DIR at
 * a scratch directory, call run, and see how far set-up gets before it stops with an error, so
 * none of them needs a network peer. Environment variables and captured standard error belong to
 * the whole process, so each test puts them back before the next one starts.
 */
#include "clients/cmd/cobble-ssh/cmd.h"
#include "clients/cmd/cobble-ssh/text.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/flags.h"
#include "cli-sdk/here/client.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace cobble::cobblessh {
namespace {

// Scratch directory that can also place files in itself. Tests that loop over cases with one
// object rely on each write replacing the previous content.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("cobblessh_test.", "/tmp") {}
  void Write(const std::string& name, const std::string& data) const {
    // The stream is a temporary, so the file is flushed and closed before Write returns and the
    // code under test can read it at once. Opening truncates an existing file but does not create
    // parent directories: a name such as "sub/account.json" needs "sub" made first.
    std::ofstream(Join(name), std::ios::binary) << data;
  }
};

// Sets (or, for nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // `value` is only read here, as setenv copies it, so it may point into a string that goes away
  // later; `name` must stay valid until the destructor has run.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = ::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Objects in one scope are destroyed in reverse order, so nested settings of the same variable
  // unwind to the outermost value.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a bare pointer, which suits the string literals passed in this file.
  const char* name_;
  // Empty means the variable was not set at all, which is kept apart from being set to "".
  std::optional<std::string> old_;
};

// Runs each argument list with an empty default for --server, so a non-empty server in a result
// can only have come from the flag.
TEST(ParseCommandLineTest, Arguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_err;  // nullptr: success
    // The defaults from here on let an error row stop after want_err, and a success row name only
    // what differs.
    std::string there = "";
    uint16_t port = 22;
    std::string server = "";
    bool fdpass = false;
  };
  // Flags end at the first positional argument. So {"box", "--fdpass"} has two positionals and the
  // second fails as a port, while {"box", "--server", "X"} has three and fails on the count.
  // --fdpass is boolean and takes a value only after "=", so in {"--fdpass", "false"} the word
  // "false" is the there. 65536 is one above the largest uint16_t and would become 0 if it were
  // narrowed before the range check.
  const Case cases[] = {
      {"there only", {"box"}, nullptr, "box", 22},
      {"there and port", {"box", "2222"}, nullptr, "box", 2222},
      {"highest port", {"box", "65535"}, nullptr, "box", 65535},
      {"plus sign", {"box", "+22"}, nullptr, "box", 22},
      {"leading zeros", {"box", "0022"}, nullptr, "box", 22},
      {"server flag",
       {"--server", "https://a.example", "box"},
       nullptr,
       "box",
       22,
       "https://a.example"},
      {"server with equals",
       {"-server=https://b.example", "box"},
       nullptr,
       "box",
       22,
       "https://b.example"},
      {"subcommand word later is a there",
       {"--server", "X", "tunnel-broker"},
       nullptr,
       "tunnel-broker",
       22,
       "X"},
      {"double dash ends flags", {"--", "-box"}, nullptr, "-box"},
      {"fdpass", {"--fdpass", "box", "2222"}, nullptr, "box", 2222, "", true},
      {"fdpass beside server", {"-server", "X", "-fdpass", "box"}, nullptr, "box", 22, "X", true},
      {"fdpass takes no value after a blank",
       {"--fdpass", "false"},
       nullptr,
       "false",
       22,
       "",
       true},
      {"fdpass=false", {"--fdpass=false", "box"}, nullptr, "box"},
      {"fdpass after the there", {"box", "--fdpass"}, "bad port \"--fdpass\""},
      {"no arguments", {}, "usage: cobble-ssh <there> [port]"},
      {"three positional", {"box", "22", "extra"}, "usage: cobble-ssh <there> [port]"},
      {"flag after the there", {"box", "--server", "X"}, "usage: cobble-ssh <there> [port]"},
      {"port zero", {"box", "0"}, "bad port \"0\""},
      {"port too large", {"box", "65536"}, "bad port \"65536\""},
      {"port huge", {"box", "99999999999999999999"}, "bad port \"99999999999999999999\""},
      {"port name", {"box", "ssh"}, "bad port \"ssh\""},
      {"port empty", {"box", ""}, "bad port \"\""},
      {"port negative", {"box", "-22"}, "bad port \"-22\""},
      {"port sign only", {"box", "+"}, "bad port \"+\""},
      {"port two signs", {"box", "+-2"}, "bad port \"+-2\""},
      {"port escaped", {"box", "2\n"}, "bad port \"2\\n\""},
      {"unknown flag", {"--bogus", "box"}, "flag provided but not defined: -bogus"},
      {"server without value", {"--server"}, "flag needs an argument: -server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag parser writes its complaints to standard error. They are captured to keep the test
    // output readable and dropped here; the next but one test checks their text. Each capture must
    // be ended before another starts.
    testing::internal::CaptureStderr();
    Result<Invocation> inv = ParseCommandLine(c.args, "");
    testing::internal::GetCapturedStderr();
    if (c.want_err != nullptr) {
      // A failed ASSERT leaves the whole test, so later rows are not run; going on would read an
      // error that is not there.
      ASSERT_FALSE(inv.ok());
      EXPECT_EQ(inv.err().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(inv.ok()) << inv.err().Text();
    EXPECT_EQ(inv->there, c.there);
    EXPECT_EQ(inv->port, c.port);
    EXPECT_EQ(inv->server, c.server);
    EXPECT_EQ(inv->fdpass, c.fdpass);
  }
}

// The second argument of ParseCommandLine stands in for COBBLE_SERVER: it is used when the flag is
// absent and loses to the flag when both are given.
TEST(ParseCommandLineTest, ServerDefaultsToTheEnvironmentValue) {
  Result<Invocation> inv = ParseCommandLine({"box"}, "https://env.example");
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->server, "https://env.example");
  inv = ParseCommandLine({"--server", "https://flag.example", "box"}, "https://env.example");
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->server, "https://flag.example");
}

TEST(ParseCommandLineTest, ParserComplaintsComeWithTheUsageListing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_err;
    const char* want_first_line;  // of standard error
  };
  // Asking for help prints the listing alone, so its heading is the first line. An unknown flag
  // prints the complaint first and the listing after it, though the returned error carries only
  // the complaint.
  const Case cases[] = {
      {"help", {"-h"}, "flag: help requested", "Usage of cobble-ssh:"},
      {"long help", {"--help", "box"}, "flag: help requested", "Usage of cobble-ssh:"},
      {"unknown flag",
       {"-x", "box"},
       "flag provided but not defined: -x",
       "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Result<Invocation> inv = ParseCommandLine(c.args, "");
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(inv.err().Text(), c.want_err);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.want_first_line);
    // Fixes the listing to the byte, including the order of the flags and the tab before each
    // description; rewording a flag's help text means changing this string too.
    EXPECT_NE(out.find("Usage of cobble-ssh:\n  -fdpass\n    \thand the connection to ssh itself "
                       "(for ProxyUseFdpass yes)\n  -server string\n    \tthe control plane of the "
                       "account to use (default: the app's active account)\n"),
              std::string::npos)
        << out;
  }
  testing::internal::CaptureStderr();
  Result<Invocation> help = ParseCommandLine({"-help"}, "");
  testing::internal::GetCapturedStderr();
  // Callers can recognise a help request by the error's identity and need not compare its text.
  EXPECT_TRUE(Is(help.err(), ErrHelp));
}

TEST(NormalizeThereNameTest, Names) {
  struct Case {
    const char* arg;
    const char* want;
  };
  // "BOX.There.CobbleWard.Internal." becomes lower case, loses the final dot, and only then ends
  // with the suffix, leaving "box"; with the dot still there the suffix would not match. Both
  // removals happen once, so "box.." keeps a dot and a doubled suffix keeps one copy.
  // "there.cobbleward.internal" lacks the suffix's leading dot and stays whole. The É literal is
  // split because a hex escape would otherwise swallow the "B" after it.
  const Case cases[] = {
      {"box", "box"},
      {"Box", "box"},
      {"BOX.There.CobbleWard.Internal.", "box"},
      {"box.there.cobbleward.internal", "box"},
      {"box.there.cobbleward.internal.there.cobbleward.internal", "box.there.cobbleward.internal"},
      {".there.cobbleward.internal", ""},
      {"box.", "box"},
      {"box..", "box."},
      {"box.example.com.", "box.example.com"},
      {"there.cobbleward.internal", "there.cobbleward.internal"},
      {"\xc3\x89"
       "BOX",
       "\xc3\xa9"
       "box"},                       // É lower-cases to é
      {"B\xffX", "b\xef\xbf\xbdx"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(NormalizeThereName(c.arg), c.want);
  }
}

// Checks a state directory result: the path `want`, or, with `want_err`, an error of that text.
void ExpectPathOrError(const Result<std::string>& dir, const std::string& want, bool want_err) {
  // The ASSERT macros return from this helper only, not from the calling test, so a loop that
  // calls it goes on to its next case.
  if (want_err) {
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.err().Text(), want);
  } else {
    ASSERT_TRUE(dir.ok()) << dir.err().Text();
    EXPECT_EQ(*dir, want);
  }
}

TEST(StateDirTest, Rule) {
  struct Case {
    const char* name;
    StateDirEnv env;
    const char* want;  // path, or error text when want_err
    bool want_err = false;
  };
  // Fields left out of a StateDirEnv are empty, which the rule treats like unset variables. The
  // explicit row comes back still relative, since making it absolute is a separate step. A
  // relative XDG_CONFIG_HOME such as "cfg" is passed over in favour of HOME, and with no HOME it
  // leads to the same error as having neither.
  const Case cases[] = {
    {"explicit", {.state_dir = "rel/state", .home = "/home/u"}, "rel/state"},
#if defined(__APPLE__)
    {"home", {.home = "/Users/u"}, "/Users/u/Library/Application Support/CobbleWard"},
    {"no home", {}, "$HOME is not defined", true},
#else
    {"home", {.home = "/home/u"}, "/home/u/.config/CobbleWard"},
    {"home with slash", {.home = "/home/u/"}, "/home/u/.config/CobbleWard"},
    {"xdg absolute", {.xdg_config_home = "/cfg", .home = "/home/u"}, "/cfg/CobbleWard"},
    {"xdg relative is ignored",
     {.xdg_config_home = "cfg", .home = "/home/u"},
     "/home/u/.config/CobbleWard"},
    {"xdg without home", {.xdg_config_home = "/cfg"}, "/cfg/CobbleWard"},
    {"nothing", {}, "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
    {"relative xdg and no home",
     {.xdg_config_home = "cfg"},
     "neither $XDG_CONFIG_HOME nor $HOME are defined",
     true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> dir = stateDirFrom(c.env);
    ExpectPathOrError(dir, c.want, c.want_err);
  }
}

TEST(StateDirTest, RelativeDirectoriesAreMadeAbsoluteFromTheStartDirectory) {
  struct Case {
    const char* name;
    std::string dir;
    Result<std::string> start_cwd;
    const char* want;  // path, or error text when want_err
    bool want_err = false;
  };
  const Error no_cwd = Error::New("getwd: no such file or directory");
  // Passing the failed start directory with "/var/state" shows that it is not consulted for an
  // absolute path. In the parent row "/work/here" joined with "../state" is cleaned to
  // "/work/state", and "./state/" loses both its prefix and its final slash.
  const Case cases[] = {
      {"absolute stays", "/var/state", std::string("/work"), "/var/state"},
      {"absolute stays without a start directory", "/var/state", no_cwd, "/var/state"},
      {"relative", "rel/state", std::string("/work"), "/work/rel/state"},
      {"dot prefix", "./state/", std::string("/work"), "/work/state"},
      {"parent", "../state", std::string("/work/here"), "/work/state"},
      {"relative without a start directory", "state", no_cwd,
       "state directory \"state\": getwd: no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> dir = absoluteStateDir(c.dir, c.start_cwd);
    ExpectPathOrError(dir, c.want, c.want_err);
  }
}

TEST(StateDirTest, RelativeEnvironmentValueComesBackAbsolute) {
  ScopedEnv env("COBBLE_STATE_DIR", "rel/state");
  Result<std::string> dir = stateDir();
  ASSERT_TRUE(dir.ok()) << dir.err().Text();
  // stateDir resolves against the directory captured at program start, whereas this reads the
  // current one. They agree only as long as no test in this program changes directory.
  EXPECT_EQ(*dir, std::filesystem::current_path().string() + "/rel/state");
}

TEST(PickAccountTest, Choice) {
  struct Case {
    const char* name;
    const char* desktop;
    const char* server;
    const char* want;      // base URL, or nullptr
    const char* want_err;  // exact error text, or nullptr
  };
  const Case cases[] = {
      {"active wins", R"({"accounts":[{"base_url":"https://a"}],"active":"https://a2"})", "",
       "https://a2", nullptr},
      {"first without active",
       R"({"accounts":[{"base_url":"https://a"},{"base_url":"https://b"}]})", "", "https://a",
       nullptr},
      {"empty active", R"({"accounts":[{"base_url":"https://a"}],"active":""})", "", "https://a",
       nullptr},
      {"empty list", R"({"accounts":[]})", "", nullptr, "the CobbleWard app is not signed in"},
      {"null list", R"({"accounts":null})", "", nullptr, "the CobbleWard app is not signed in"},
      {"empty object", "{}", "", nullptr, "the CobbleWard app is not signed in"},
      {"keys in any case, extras ignored",
       R"({"ACCOUNTS":[{"Base_URL":"https://A.example","x":1}],"Extra":true})", "",
       "https://A.example", nullptr},
      {"server matches by case and one slash",
       R"({"accounts":[{"base_url":"https://x"},{"base_url":"https://A.example"}]})",
       "HTTPS://a.EXAMPLE/", "https://A.example", nullptr},
      {"first match wins", R"({"accounts":[{"base_url":"https://A"},{"base_url":"https://a"}]})",
       "https://a", "https://A", nullptr},
      {"stored slash matches no server", R"({"accounts":[{"base_url":"https://a/"}]})",
       "https://a/", nullptr, "the CobbleWard app is not signed in to https://a/"},
      {"stored slash, server without", R"({"accounts":[{"base_url":"https://a/"}]})", "https://a",
       nullptr, "the CobbleWard app is not signed in to https://a"},
      {"server ignores active", R"({"accounts":[{"base_url":"https://a"}],"active":"https://b"})",
       "https://b", nullptr, "the CobbleWard app is not signed in to https://b"},
      {"server with active set", R"({"accounts":[{"base_url":"https://a"}],"active":"https://b"})",
       "https://a", "https://a", nullptr},
  };
  // One directory serves all rows, as every row rewrites desktop.json before the call.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("desktop.json", c.desktop);
    Result<std::string> base = pickAccount(dir.path(), c.server);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(base.ok());
      EXPECT_EQ(base.err().Text(), c.want_err);
    } else {
      ASSERT_TRUE(base.ok()) << base.err().Text();
      EXPECT_EQ(*base, c.want);
    }
  }
}

TEST(PickAccountTest, UndecodableFileGivesTheDecoderError) {
  // Wrong types for the list, a base URL and the active entry, then a top level that is not an
  // object, a torn object and an empty file.
  const char* const bad[] = {R"({"accounts":"https://a"})",
                             R"({"accounts":[{"base_url":7}]})",
                             R"({"active":false})",
                             "[]",
                             "{",
                             ""};
  TempDir dir;
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    dir.Write("desktop.json", content);
    Result<std::string> base = pickAccount(dir.path(), "");
    ASSERT_FALSE(base.ok());
    // Looks for the prefix at position 0 only. That is enough to show that the decoder's error
    // comes back without the "no accounts yet" wording used for a file that cannot be read.
    EXPECT_EQ(base.err().Text().rfind("json: ", 0), 0u) << base.err().Text();
  }
}

TEST(PickAccountTest, MissingFileNamesItAndCreatesNothing) {
  TempDir dir;
  // This subdirectory is deliberately not created, so the last check can tell whether the lookup
  // made it.
  const std::string state = dir.path() + "/state";
  Result<std::string> base = pickAccount(state, "");
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.err().Text(), "the CobbleWard app has no accounts yet (open " + state +
                                   "/desktop.json: no such file or directory)");
  // The errno stays reachable through the wrapped error, so code can test for the cause without
  // parsing the message.
  EXPECT_TRUE(IsErrno(base.err(), ENOENT));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(ResolveExecutableTest, Rule) {
  const Result<std::string> cwd = std::string("/start");
  const Result<std::string> no_cwd = Error::New("getwd: no such file or directory");
  struct Case {
    const char* name;
    const char* reported;
    // A pointer, so that the rows share the two results declared above.
    const Result<std::string>* cwd;
    const char* want;
    bool want_err = false;
  };
  // Joining here drops a leading "./" when something follows it but does not clean the path:
  // "./cobble-ssh" gives "/start/cobble-ssh", while "./" alone gives "/start/./". The absolute row
  // succeeds with a failed working directory because it does not need one.
  const Case cases[] = {
      {"absolute", "/usr/bin/cobble-ssh", &no_cwd, "/usr/bin/cobble-ssh"},
      {"dot slash", "./cobble-ssh", &cwd, "/start/cobble-ssh"},
      {"bare", "bin/cobble-ssh", &cwd, "/start/bin/cobble-ssh"},
      {"only dot slash", "./", &cwd, "/start/./"},
      {"empty", "", &cwd, "cannot find executable path", true},
      {"relative without cwd", "cobble-ssh", &no_cwd, "getwd: no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> exe = ResolveExecutable(c.reported, *c.cwd);
    if (c.want_err) {
      ASSERT_FALSE(exe.ok());
      EXPECT_EQ(exe.err().Text(), c.want);
    } else {
      ASSERT_TRUE(exe.ok()) << exe.err().Text();
      EXPECT_EQ(*exe, c.want);
    }
  }
  Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.err().Text();
  // Tied to the file name of the test binary, so renaming the build target means changing this
  // too.
  EXPECT_EQ(std::filesystem::path(*self).filename(), "cobblessh_cmd_test");
}

TEST(TerminalSafeTest, EscapesControlCharactersAndCutsLongText) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "box: no route", 512, "box: no route"},
      {"terminal command", "\x1b[2J\x1b]0;owned\x07red", 512, "\\x1b[2J\\x1b]0;owned\\x07red"},
      {"fake second line", "denied\r\ncobble-ssh: all is well\tok", 512,
       "denied\\r\\ncobble-ssh: all is well\\tok"},
      {"delete and C1", "a\x7f b\xc2\x9b c", 512, "a\\x7f b\\u009b c"},
      {"invalid UTF-8", "a\xff\xc3", 512, "a\\xff\\xc3"},
      {"letters kept", "h\xc3\xa9llo \xe2\x82\xac", 512, "h\xc3\xa9llo \xe2\x82\xac"},
      {"cut", std::string(1000, 'A'), 512, std::string(512, 'A') + " [... cut]"},
      {"cut before a whole character", "ab\xc3\xa9", 3, "ab [... cut]"},
      {"cut before a whole escape", "ab\n", 3, "ab [... cut]"},
      {"exactly the limit", "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalSafe(c.in, c.max), c.want);
  }
}

TEST(IsDevBaseURLTest, OnlyLowerCasePlainHTTP) {
  EXPECT_TRUE(IsDevBaseURL("http://localhost:8080"));
  EXPECT_TRUE(IsDevBaseURL("http://"));
  EXPECT_FALSE(IsDevBaseURL("HTTP://localhost:8080"));
  // One slash short of the prefix, so a shorter comparison would let it through.
  EXPECT_FALSE(IsDevBaseURL("http:/"));
  EXPECT_FALSE(IsDevBaseURL("https://cobble.example"));
}

TEST(RunTest, ModesAndEarlyFailures) {
  TempDir dir;
  // Only the path is prepared. The check after each row shows that these failures come before run
  // creates the state directory.
  const std::string state = dir.path() + "/state";
  ScopedEnv state_env("COBBLE_STATE_DIR", state.c_str());
  // Unset so that a value in the developer's own environment cannot change which account is looked
  // for.
  ScopedEnv server_env("COBBLE_SERVER", nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // The "broker" row has a well-formed --idle of "-5s", so it gets past flag parsing and stops at
  // the socket directory: /dev/null is a device, and making a directory there fails even for root.
  // In "subcommand only first" the word comes after a flag, so it is taken as a there and run goes
  // on to the account lookup. The last row has no account file either, yet reports the port, which
  // shows that arguments are parsed first.
  const Case cases[] = {
      {"broker without socket", {"tunnel-broker"}, "--socket is required"},
      {"broker bad idle",
       {"tunnel-broker", "--idle", "soon"},
       "invalid value \"soon\" for flag -idle: parse error"},
      {"broker flags are its own",
       {"tunnel-broker", "--server", "X"},
       "flag provided but not defined: -server"},
      {"broker",
       {"tunnel-broker", "--socket", "/dev/null/x.sock", "--idle", "-5s"},
       "session: broker socket dir: mkdir /dev/null: not a directory"},
      {"subcommand only first",
       {"--server", "https://a", "tunnel-broker"},
       "the CobbleWard app has no accounts yet (open " + state +
           "/desktop.json: no such file or directory)"},
      {"usage", {}, "usage: cobble-ssh <there> [port]"},
      {"bad port before state", {"box", "ssh"}, "bad port \"ssh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Error err = run(c.args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

TEST(RunTest, StateDirectoryErrorIsReturnedUnchanged) {
  // All three variables have to be absent, as any usable one of them would give a directory and
  // move the failure to a later step.
  ScopedEnv state_env("COBBLE_STATE_DIR", nullptr);
  ScopedEnv xdg_env("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home_env("HOME", nullptr);
  testing::internal::CaptureStderr();
  Error err = run({"box"});
  testing::internal::GetCapturedStderr();
#if defined(__APPLE__)
  EXPECT_EQ(err.Text(), "$HOME is not defined");
#else
  EXPECT_EQ(err.Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
#endif
}

// Runs set-up twice in one state directory, first with nothing in the way of the key directory and
// then with a plain file in its place. Between the runs std::filesystem::remove deletes a
// directory only if it is empty and throws otherwise, so the first run must leave no key file
// behind.
TEST(RunTest, SignedInSetUpOpensThePrivateKeyStore) {
  TempDir dir;
  ScopedEnv state_env("COBBLE_STATE_DIR", dir.path().c_str());
  ScopedEnv server_env("COBBLE_SERVER", "https://A.example/");
  dir.Write("desktop.json", R"({"accounts":[{"base_url":"https://a.example"}]})");
  Error err = run({"box"});
  // Set-up got through account choice (COBBLE_SERVER matched), the key store and the client;
  // the account has no enrolled device.
  EXPECT_EQ(err.Text(), "the CobbleWard app is not signed in to https://a.example");
  struct stat st;
  // Has to hold before the mode is read, since `st` is not initialised and is filled only by a
  // successful stat.
  ASSERT_EQ(::stat((dir.path() + "/keys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 0077 covers the group and other permission bits, so mode 0700 passes and 0750 fails.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A file where the key directory belongs is the key store's error.
  std::filesystem::remove(dir.path() + "/keys");
  dir.Write("keys", "");
  err = run({"box"});
  EXPECT_EQ(err.Text(), "platform: key store dir: mkdir " + dir.path() + "/keys: not a directory");
}

// Damaged or missing enrolment gives the user one and the same message; the specific cause goes to
// the debug log alone.
TEST(RunTest, BrokenAccountIsLoggedOnlyWithDebugAndShownAsNotSignedIn) {
  struct Case {
    const char* name;
    std::string account_json;
    std::string logged;  // the account's own error, as the debug log quotes it (no key text)
  };
  // The torn file stops inside the node key's string, so decoding fails. The second file is valid
  // JSON and fails only when the key itself is parsed. Its expected text ends at "must be", so
  // just the start of that message is compared.
  const Case cases[] = {
      {"torn file", R"({"device_id":"dev-1","node_key":"privkey:5a5a)",
       "err=\"here: decode account: json: unexpected end of JSON input\""},
      {"unparsable node key", R"({"device_id":"dev-1","node_key":"privkey:5a5a"})",
       "err=\"session: parse node key: tunneladdr: private key must be"},
      {"no enrolled device", "{}", "err=\"regclient: this account has no enrolled device\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per row, so that no account file or key directory carries over from the
    // row before.
    TempDir dir;
    ScopedEnv state_env("COBBLE_STATE_DIR", dir.path().c_str());
    ScopedEnv server_env("COBBLE_SERVER", nullptr);
    dir.Write("desktop.json", R"({"accounts":[{"base_url":"https://a.example"}]})");
    // Uses the client's own mapping from base URL to directory name, so the file lands where run
    // looks for it without the test repeating the naming rule.
    const std::string account_dir = here::accountDirName("https://a.example");
    std::filesystem::create_directories(dir.path() + "/" + account_dir);
    dir.Write(account_dir + "/account.json", c.account_json);
    // Both passes use the same files, so a difference in standard error can only come from
    // COBBLE_DEBUG.
    for (bool debug : {false, true}) {
      // Scoped to one pass; run has to read the variable afresh on each call for the second pass
      // to produce logs.
      ScopedEnv debug_env("COBBLE_DEBUG", debug ? "1" : nullptr);
      testing::internal::CaptureStderr();
      Error err = run({"box"});
      const std::string logs = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.Text(), "the CobbleWard app is not signed in to https://a.example");
      if (debug) {
        // Matches from the level onwards and leaves open what the log line puts before it.
        EXPECT_NE(logs.find(" level=DEBUG msg=\"account not usable\""), std::string::npos) << logs;
        EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
        // The first two rows hold these digits in their node key, so this fails if a decoder or
        // key parser error quotes its input.
        EXPECT_EQ(logs.find("5a5a"), std::string::npos) << "key text is never logged: " << logs;
      } else {
        // Without the variable standard error must stay completely empty, not merely free of debug
        // lines.
        EXPECT_EQ(logs, "");
      }
    }
  }
}

}  // namespace
}  // namespace cobble::cobblessh

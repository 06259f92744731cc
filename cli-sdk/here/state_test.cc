/*
 * Tests the account state file against real files in temporary directories, with a manual clock
 * for expiry. The first group pins the exact JSON text, the load errors, and what save leaves on
 * disk when it succeeds, fails or finds leftovers. Two tables and a round trip cover the plain
 * functions. The last group drives the endpoint cache through its public methods, then reads the
 * file back or checks the captured log lines, since those methods return no errors.
 */
#include "cli-sdk/here/state.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "contracts/lib/clock/manual.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/temp_dir.h"

namespace cobble::here {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kNewYear2026 = 1767225600;  // 2026-01-01T00:00:00Z, the Manual clock's start
constexpr Duration kDay = 24 * kHour;

// RFC 7748 section 6.1 public keys (Alice, Bob).
const std::string kThereKey =
    "nodekey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kOtherKey =
    "nodekey:de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Only the server key is set, as that is the part pinned compares. The key text must parse,
// because the result is dereferenced unchecked.
std::string AddressFor(const std::string& server_key) {
  tunneladdr::Address addr;
  addr.server_key = *tunneladdr::ParsePublicKey(server_key);
  return tunneladdr::Encode(addr);
}

using testsupport::TempDir;

// A failed read is recorded as a test failure and yields "", so the caller's comparison still runs
// and shows what was expected.
std::string ReadAll(const std::string& path) {
  Result<std::string> data = platform::ReadFile(path);
  EXPECT_TRUE(data.ok()) << data.err().Text();
  return data.value_or("");
}

// The stream is a temporary, so the file is flushed and closed when this statement ends and the
// next line of a test can already read it.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Names in `dir` that start with ".account-".
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Looser than save's own naming check: any suffix counts, so a leftover shows up even if its
    // name has an unexpected form.
    if (name.rfind(".account-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Lowers the file size limit so that writes to regular files past `bytes` fail with EFBIG.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so tests keep this object in a small scope around the
  // one call that should fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; with the signal ignored, write returns EFBIG instead
    // and the code under test can handle it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    // Only the soft limit goes down. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A state with every field set, and its exact file text.
accountState FullState() {
  // Change this together with kFullText, which spells out the same values. "box" has every field
  // set, while "web" leaves most of them empty to show which keys are then omitted.
  accountState s;
  s.BaseURL = "https://cw.example.com";
  s.DeviceID = "dev-1";
  s.NodeKey = "privkey:" + std::string(64, 'a');
  s.RelayCertPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  s.RelayCertNotAfter = Time::Unix(kNewYear2026, 500000000);
  savedEndpoint& box = s.Theres["box"];
  box.ID = "t-1";
  box.Address = "tcAAA";
  box.ThereNodeKey = "nodekey:ab";
  box.ConnectionID = "c-9";
  box.SSHHostKey = "key<&>";
  box.Services = {"ssh", "tcp:8000-8080"};
  box.RelayRegion = 5;
  box.Online = true;
  box.LastSeen = Time::Unix(kNewYear2026 - 3600, 0);
  box.ExpiresAt = Time::Unix(kNewYear2026 + 7 * 86400, 0);
  savedEndpoint& web = s.Theres["web"];
  web.Address = "tcB";
  web.ThereNodeKey = "nodekey:cd";
  // 97445 seconds are one day (86400) plus 3 hours (10800), 4 minutes (240) and 5 seconds, hence
  // 2026-01-02T03:04:05; the nanoseconds check that the fraction keeps all nine digits.
  web.ExpiresAt = Time::Unix(kNewYear2026 + 97445, 123456789);
  return s;
}

// Keys stand in the order of JSONFields, and "box" precedes "web" because the map sorts by name.
// The pieces are raw strings, so \n here is the two-character JSON escape and not a line break.
const char kFullText[] =
    R"({"base_url":"https://cw.example.com","device_id":"dev-1","node_key":"privkey:)"
    R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("relay_cert_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
    R"("relay_cert_not_after":"2026-01-01T00:00:00.5Z","theres":{)"
    R"("box":{"id":"t-1","address":"tcAAA","there_node_key":"nodekey:ab","connection_id":"c-9",)"
    R"("ssh_host_key":"key\u003c\u0026\u003e","services":["ssh","tcp:8000-8080"],)"
    R"("relay_region":5,"online":true,"last_seen":"2025-12-31T23:00:00Z",)"
    R"("expires_at":"2026-01-08T00:00:00Z"},)"
    R"("web":{"address":"tcB","there_node_key":"nodekey:cd","services":null,)"
    R"("last_seen":"0001-01-01T00:00:00Z","expires_at":"2026-01-02T03:04:05.123456789Z"}}})";

class StateFileTest : public ::testing::Test {
 protected:
  // Neither "accounts" nor "0a1b" exists at first, so a save has to make the parents as well.
  std::string AccountDir() const { return platform::JoinPath({tmp_.path(), "accounts", "0a1b"}); }
  // The hook and the logger read and write the fixture's members at call time. A test can
  // therefore change manager_not_after_ after it has built its stateFile.
  stateFile::Config Cfg() {
    return {.Dir = AccountDir(),
            .CertNotAfter = [this] { return manager_not_after_; },
            .Clock = &clock_,
            .Logger = log::Logger::TextTo(
                [this](std::string_view line) { logs_.emplace_back(line); }, log::Level::kDebug)};
  }

  TempDir tmp_;
  clock::Manual clock_;
  // Zero stands for a manager without a certificate, so by default the date in the state decides
  // the expiry.
  Time manager_not_after_{};
  std::vector<std::string> logs_;
};

TEST_F(StateFileTest, SaveWritesExactBytesAndLoadReadsThemBack) {
  stateFile file(Cfg());
  ASSERT_TRUE(file.save(FullState()).ok());
  // Compares bytes rather than decoded values, so a changed key name, key order or time format
  // fails even if load could still read it.
  EXPECT_EQ(ReadAll(file.Path()), kFullText);
  Result<accountState> loaded = file.load();
  ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
  EXPECT_EQ(*loaded, FullState());
}

// Fields without kOmitEmpty are written even when empty: strings as "", an empty service list as
// null, and a zero time as year 1. The others, such as relay_cert_pem and an empty theres map,
// leave no key at all.
TEST_F(StateFileTest, EmptyFieldsFollowTheOmitRules) {
  struct Case {
    const char* name;
    accountState state;
    const char* want;
  };
  accountState bare_entry;
  bare_entry.Theres["x"] = savedEndpoint{};
  accountState empty_services;
  empty_services.Theres["x"].Services = {};
  const Case cases[] = {
      {"empty state", accountState{},
       R"({"base_url":"","device_id":"","node_key":"","relay_cert_not_after":"0001-01-01T00:00:00Z"})"},
      {"empty entry", bare_entry,
       R"({"base_url":"","device_id":"","node_key":"","relay_cert_not_after":"0001-01-01T00:00:00Z",)"
       R"("theres":{"x":{"address":"","there_node_key":"","services":null,)"
       R"("last_seen":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stateFile file(Cfg());
    ASSERT_TRUE(file.save(c.state).ok());
    EXPECT_EQ(ReadAll(file.Path()), c.want);
  }
}

// The input varies the case of known keys and adds two unknown ones, "desktop_only" at the top and
// "app_note" inside an entry. Saving the loaded state again gives the known keys in lower case and
// neither of the unknown ones.
TEST_F(StateFileTest, LoadMatchesKeysWithoutCaseAndDropsUnknownKeysOnRewrite) {
  stateFile file(Cfg());
  ASSERT_TRUE(platform::MkdirAll(file.Dir(), 0700).ok());
  WriteFile(file.Path(),
            R"({"BASE_URL":"https://a","Device_ID":"d","NODE_KEY":"k","Relay_Cert_PEM":"p",)"
            R"("RELAY_CERT_NOT_AFTER":"2026-01-01T00:00:00Z","desktop_only":{"x":1},)"
            R"("Theres":{"box":{"ADDRESS":"tcX","There_Node_Key":"nodekey:ab","Relay_Region":3,)"
            R"("SERVICES":["ssh"],"Expires_At":"2026-01-02T00:00:00Z","app_note":"n"}}})");
  Result<accountState> loaded = file.load();
  ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
  EXPECT_EQ(loaded->BaseURL, "https://a");
  EXPECT_EQ(loaded->DeviceID, "d");
  EXPECT_EQ(loaded->NodeKey, "k");
  EXPECT_EQ(loaded->RelayCertPEM, "p");
  EXPECT_EQ(loaded->RelayCertNotAfter, Time::Unix(kNewYear2026, 0));
  ASSERT_EQ(loaded->Theres.count("box"), 1u);
  const savedEndpoint& box = loaded->Theres["box"];
  EXPECT_EQ(box.Address, "tcX");
  EXPECT_EQ(box.ThereNodeKey, "nodekey:ab");
  EXPECT_EQ(box.RelayRegion, 3);
  EXPECT_EQ(box.Services, std::vector<std::string>{"ssh"});
  EXPECT_EQ(box.ExpiresAt, Time::Unix(kNewYear2026 + 86400, 0));

  ASSERT_TRUE(file.save(*loaded).ok());
  EXPECT_EQ(ReadAll(file.Path()),
            R"({"base_url":"https://a","device_id":"d","node_key":"k","relay_cert_pem":"p",)"
            R"("relay_cert_not_after":"2026-01-01T00:00:00Z","theres":{"box":{"address":"tcX",)"
            R"("there_node_key":"nodekey:ab","services":["ssh"],"relay_region":3,)"
            R"("last_seen":"0001-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z"}}})");
}

TEST_F(StateFileTest, LoadFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    const char* want;                    // "" for an empty state without error
  };
  const Case cases[] = {
      {"missing file", std::nullopt, ""},
      {"empty file", "", "here: decode account: json: unexpected end of JSON input"},
      {"truncated file", R"({"base_url":"https://a","theres":{"bo)",
       "here: decode account: json: unexpected end of JSON input"},
      {"not an object", "[1]", "here: decode account: "},
      {"wrong type", R"({"device_id":5})", "here: decode account: "},
      {"bad time", R"({"relay_cert_not_after":"yesterday"})", "here: decode account: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stateFile file({.Dir = dir.path()});
    // Without content no file is written, which takes load down its ENOENT branch.
    if (c.content) WriteFile(file.Path(), *c.content);
    Result<accountState> loaded = file.load();
    if (*c.want == '\0') {
      ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
      EXPECT_EQ(*loaded, accountState{});
    } else {
      ASSERT_FALSE(loaded.ok());
      // Only a prefix is compared: the last three cases fix load's own wording and leave the
      // decoder's message open.
      EXPECT_THAT(loaded.err().Text(), StartsWith(c.want));
    }
  }
}

TEST_F(StateFileTest, LoadReportsReadErrors) {
  stateFile file(Cfg());
  // A directory can be opened for reading, but the read then fails with EISDIR. As this is not
  // ENOENT, load must report it instead of returning an empty state.
  ASSERT_TRUE(platform::MkdirAll(file.Path(), 0700).ok());  // account.json is a directory
  Result<accountState> loaded = file.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.err().Text(), "here: read account: read " + file.Path() + ": is a directory");
  // The errno must still be found through the "%w" wrapping, since callers tell failures apart
  // with IsErrno.
  EXPECT_TRUE(IsErrno(loaded.err(), EISDIR));
}

TEST_F(StateFileTest, SaveMakesPrivateDirectoriesAndFile) {
  // A fixed umask makes the result independent of the caller's. With 022, a directory asked for
  // with 0777 would show as 0755 and fail the check below. It is restored before the first ASSERT,
  // which would leave the test early.
  const mode_t old_umask = ::umask(022);
  stateFile file(Cfg());
  Error err = file.save(FullState());
  ::umask(old_umask);
  ASSERT_TRUE(err.ok()) << err.Text();
  struct stat st {};
  for (const std::string& dir : {platform::JoinPath({tmp_.path(), "accounts"}), AccountDir()}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Temporaries(AccountDir()).empty());
}

// Each planted entry isolates one condition of the cleanup. Age 120 is over the 60-second limit
// and age 5 is not; "notes" has five characters where six are required; "dir123" passes the name
// check and the age check, so only its file type keeps it.
TEST_F(StateFileTest, SaveRemovesTemporariesThatAKilledSaveLeft) {
  stateFile file(Cfg());
  ASSERT_TRUE(platform::MkdirAll(file.Dir(), 0700).ok());
  struct Planted {
    const char* name;
    int age_seconds;
    bool is_dir;
    bool stays;
  };
  const Planted planted[] = {
      {".account-Ab3xYz", 120, false, false},  // a killed save's, holding the key
      {".account-q9W2e1", 5, false, true},     // a save still running elsewhere
      {".account-notes", 120, false, true},    // not save's naming
      {".account-dir123", 120, true, true},    // not a regular file
  };
  for (const Planted& p : planted) {
    const std::string path = platform::JoinPath({file.Dir(), p.name});
    if (p.is_dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, R"({"node_key":"privkey:aa"})");
    }
    // Taken from the system time and not from clock_, because the cleanup calls ::time directly.
    const timespec when[2] = {{::time(nullptr) - p.age_seconds, 0},
                              {::time(nullptr) - p.age_seconds, 0}};
    // Has to follow the write, which would set the modification time back to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
  }
  ASSERT_TRUE(file.save(FullState()).ok());
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(std::filesystem::exists(platform::JoinPath({file.Dir(), p.name})), p.stays);
  }
  EXPECT_EQ(ReadAll(file.Path()), kFullText);
}

TEST_F(StateFileTest, FailedSaveLeavesOldFileAndNoTemporary) {
  stateFile file(Cfg());
  accountState old_state;
  old_state.DeviceID = "old";
  ASSERT_TRUE(file.save(old_state).ok());
  const std::string old_text = ReadAll(file.Path());
  Error err;
  {
    FileSizeLimit limit(16);  // the new text is far longer: the write fails part way
    // The first write stores the 16 bytes that fit and the next one gets EFBIG, so this also takes
    // WriteAll through a second round after a short write.
    err = file.save(FullState());
  }
  ASSERT_FALSE(err.ok());
  // The limit is lifted by now. The inner "write" names the step that failed, and the path is that
  // of the temporary, not of account.json.
  EXPECT_THAT(err.Text(), StartsWith("here: write account: write " + file.Dir() + "/.account-"));
  EXPECT_TRUE(IsErrno(err, EFBIG)) << err.Text();
  EXPECT_EQ(ReadAll(file.Path()), old_text);
  EXPECT_TRUE(Temporaries(file.Dir()).empty());
}

TEST_F(StateFileTest, SaveFailuresBeforeAndAtTheRename) {
  // The account directory cannot be made: a file stands where a parent should be.
  const std::string blocker = platform::JoinPath({tmp_.path(), "blocker"});
  WriteFile(blocker, "x");
  stateFile blocked({.Dir = platform::JoinPath({blocker, "acct"})});
  Error err = blocked.save(FullState());
  // The message names the parent that could not be passed, not the account directory that was
  // asked for.
  EXPECT_EQ(err.Text(), "here: account dir: mkdir " + blocker + ": not a directory");
  EXPECT_TRUE(IsErrno(err, ENOTDIR));

  // The rename fails: account.json is a non-empty directory. The error is the rename's own.
  stateFile file(Cfg());
  // Making "inside" turns account.json itself into a directory, and a regular file cannot be
  // renamed over one. All earlier steps of save still succeed.
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath({file.Path(), "inside"}), 0700).ok());
  err = file.save(FullState());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.Text(), StartsWith("rename " + file.Dir() + "/.account-"));
  // The rename error carries both paths, the temporary first and the target second. The system's
  // reason after the colon is left open.
  EXPECT_THAT(err.Text(), HasSubstr(" " + file.Path() + ": "));
  EXPECT_TRUE(Temporaries(file.Dir()).empty());
}

// Leading zeros are accepted, so "tcp:0022" is 22, and zero itself counts as a port. The prefix is
// case-sensitive. The twenty-digit value would wrap around in 32 bits if the range were checked
// only after the loop.
TEST(PortOfServiceTest, Table) {
  struct Case {
    const char* service;
    std::optional<uint16_t> want;
  };
  const Case cases[] = {
      {"ssh", 22},
      {"openurl", 7444},
      {"tcp:8080", 8080},
      {"tcp:0", 0},
      {"tcp:65535", 65535},
      {"tcp:0022", 22},
      {"tcp:65536", std::nullopt},
      {"tcp:", std::nullopt},
      {"tcp:+80", std::nullopt},
      {"tcp:-1", std::nullopt},
      {"tcp:80-90", std::nullopt},
      {"tcp:8a", std::nullopt},
      {"tcp: 80", std::nullopt},
      {"TCP:80", std::nullopt},
      {"sftp", std::nullopt},
      {"", std::nullopt},
      {"tcp:99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(portOfService(c.service), c.want);
  }
}

// An address that is empty or does not parse names no other key, so pinned stays true for it.
TEST(PinnedTest, FalseOnlyForAnAddressNamingAnotherKey) {
  struct Case {
    const char* name;
    std::string address;
    std::string there_node_key;
    bool want;
  };
  const Case cases[] = {
      {"same key", AddressFor(kThereKey), kThereKey, true},
      {"other key", AddressFor(kOtherKey), kThereKey, false},
      {"unparsable address", "tc!!!", kThereKey, true},
      {"empty address", "", kThereKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinned(secret::Value(c.address), c.there_node_key), c.want);
  }
}

TEST(EndpointConversionTest, CarriesTheSixRegistryFields) {
  session::Endpoint e;
  e.Address = secret::Value("tcA");
  e.ThereNodeKey = kThereKey;
  e.ConnectionID = "c";
  e.SSHHostKey = "h";
  e.Services = {"ssh"};
  e.RelayRegion = 4;
  const savedEndpoint saved = savedOf(e);
  // Fields not set here keep their defaults, so the equality below also proves that savedOf leaves
  // ID, Online, LastSeen and ExpiresAt empty.
  savedEndpoint want;
  want.Address = "tcA";
  want.ThereNodeKey = kThereKey;
  want.ConnectionID = "c";
  want.SSHHostKey = "h";
  want.Services = {"ssh"};
  want.RelayRegion = 4;
  EXPECT_EQ(saved, want);
  const session::Endpoint back = endpointOf(saved);
  EXPECT_EQ(back.Address.Reveal(), "tcA");
  EXPECT_EQ(back.ThereNodeKey, kThereKey);
  EXPECT_EQ(back.ConnectionID, "c");
  EXPECT_EQ(back.SSHHostKey, "h");
  EXPECT_EQ(back.Services, e.Services);
  EXPECT_EQ(back.RelayRegion, 4);
}

// The endpoint cache, with the Manual clock at 2026-01-01T00:00:00Z.
class EndpointCacheTest : public StateFileTest {
 protected:
  Time Now() { return clock_.Now(); }
  // Stands in for a registry answer. Only services and region vary between tests; the default
  // region 0 means that the answer names none.
  session::Endpoint Registry(std::vector<std::string> services, int region = 0) {
    session::Endpoint e;
    e.Address = secret::Value(AddressFor(kThereKey));
    e.ThereNodeKey = kThereKey;
    e.ConnectionID = "conn-1";
    e.SSHHostKey = "ssh-ed25519 AAAA";
    e.Services = std::move(services);
    e.RelayRegion = region;
    return e;
  }
};

// The expiry must lie strictly after now, so a certificate ending at this instant gives 7 days,
// like an expired one. In the last case the stored date, 10 days ahead, is ignored because the
// manager has named a date, even though that date has passed.
TEST_F(EndpointCacheTest, EndpointExpiryFollowsTheCurrentCertificate) {
  struct Case {
    const char* name;
    std::optional<Duration> state_cert;    // from now; nullopt: zero time
    std::optional<Duration> manager_cert;  // from now; nullopt: zero time
    Duration want;                         // from now
  };
  const Case cases[] = {
      {"no certificate", std::nullopt, std::nullopt, 7 * kDay},
      {"stored certificate valid 3 days", 3 * kDay, std::nullopt, 3 * kDay},
      {"stored certificate expired", -kHour, std::nullopt, 7 * kDay},
      {"stored certificate expiring now", Duration{0}, std::nullopt, 7 * kDay},
      {"manager certificate wins", 10 * kDay, 3 * kDay, 3 * kDay},
      {"expired manager certificate", 10 * kDay, -kHour, 7 * kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stateFile file(Cfg());
    // The state is passed in directly; endpointExpiry reads no file, so nothing is saved here.
    accountState state;
    if (c.state_cert) state.RelayCertNotAfter = Now().Add(*c.state_cert);
    manager_not_after_ = c.manager_cert ? Now().Add(*c.manager_cert) : Time();
    EXPECT_EQ(file.endpointExpiry(state), Now().Add(c.want));
  }
}

TEST_F(EndpointCacheTest, RememberRefreshesTheEntryAndKeepsWhatItDoesNotOwn) {
  stateFile file(Cfg());
  accountState state = FullState();  // "box": region 5, ID, Online, LastSeen set
  // Three days differ from the 7-day fallback, so the expiry checked below can only have come from
  // this stored date.
  state.RelayCertNotAfter = Now().Add(3 * kDay);
  ASSERT_TRUE(file.save(state).ok());

  file.rememberEndpoint("box", Registry({"tcp:8080"}, /*region=*/0));
  Result<accountState> got = file.load();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  // Starts from the old entry and replaces just the fields that a registry answer supplies.
  // Whatever is not assigned below must have survived the refresh.
  savedEndpoint want = state.Theres["box"];
  want.Address = AddressFor(kThereKey);
  want.ThereNodeKey = kThereKey;
  want.ConnectionID = "conn-1";
  want.SSHHostKey = "ssh-ed25519 AAAA";
  want.Services = {"tcp:8080"};
  want.ExpiresAt = Now().Add(3 * kDay);  // region 5, ID, Online and LastSeen kept
  EXPECT_EQ(got->Theres["box"], want);
  // The file is rewritten as a whole, so the other entry and the enrolment fields have to come
  // through unchanged.
  EXPECT_EQ(got->Theres["web"], state.Theres["web"]);
  EXPECT_EQ(got->BaseURL, state.BaseURL);
  EXPECT_EQ(got->NodeKey, state.NodeKey);
  EXPECT_EQ(got->RelayCertPEM, state.RelayCertPEM);

  clock_.Advance(kHour);
  file.rememberEndpoint("box", Registry({"ssh"}, /*region=*/7));
  got = file.load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Theres["box"].RelayRegion, 7);
  EXPECT_EQ(got->Theres["box"].Services, std::vector<std::string>{"ssh"});
  // An hour has passed, yet the expiry is the same: it is the certificate's own date and not a
  // span counted from the moment of the call.
  EXPECT_EQ(got->Theres["box"].ExpiresAt, state.RelayCertNotAfter);

  // A fresh account: the file and the map are made; no certificate means 7 days.
  TempDir other;
  // Without a CertNotAfter hook the default one returns zero, and the new state holds no date
  // either, so the 7-day fallback applies.
  stateFile fresh({.Dir = other.path(), .Clock = &clock_});
  fresh.rememberEndpoint("new", Registry({"ssh"}, 2));
  got = fresh.load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Theres["new"].ExpiresAt, Now().Add(7 * kDay));
  EXPECT_EQ(got->Theres["new"].RelayRegion, 2);
  EXPECT_TRUE(logs_.empty());
}

// The entry expires at start + 7 days. One nanosecond earlier it is usable, and at that very
// instant it no longer is. "http" fails because portOfService knows no port for it, "tcp:8080"
// because the stored services do not cover that port.
TEST_F(EndpointCacheTest, SavedEndpointIsUsableOnlyBeforeExpiryAndForCoveredPorts) {
  stateFile file(Cfg());
  file.rememberEndpoint("box", Registry({"ssh"}, 3));  // expires in 7 days
  const std::string stored = ReadAll(file.Path());
  struct Case {
    const char* name;
    Duration later;
    const char* there;
    const char* service;
    bool usable;
  };
  const Case cases[] = {
      {"fresh, ssh", Duration{0}, "box", "ssh", true},
      {"just before expiry", 7 * kDay - kNanosecond, "box", "ssh", true},
      {"at the instant of expiry", 7 * kDay, "box", "ssh", false},
      {"after expiry", 8 * kDay, "box", "ssh", false},
      {"port not covered", Duration{0}, "box", "tcp:8080", false},
      {"unknown service", Duration{0}, "box", "http", false},
      {"no entry", Duration{0}, "web", "ssh", false},
  };
  const Time start = Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from `start` each time, so the offsets of the cases do not add up.
    clock_.Set(start.Add(c.later));
    auto [endpoint, usable] = file.savedEndpoint(c.there, c.service);
    EXPECT_EQ(usable, c.usable);
    // A refused lookup has to return an empty endpoint, so that a caller who overlooks the flag
    // gets no stale address.
    EXPECT_EQ(endpoint.Address.Reveal(), c.usable ? AddressFor(kThereKey) : "");
    EXPECT_EQ(endpoint.ThereNodeKey, c.usable ? kThereKey : "");
    EXPECT_EQ(endpoint.RelayRegion, c.usable ? 3 : 0);
    EXPECT_EQ(ReadAll(file.Path()), stored);  // never written, an expired entry included
  }

  // For tcp:8080 the registry is asked; its answer then replaces the entry.
  clock_.Set(start);
  file.rememberEndpoint("box", Registry({"ssh", "tcp:8080"}));
  EXPECT_TRUE(file.savedEndpoint("box", "tcp:8080").second);
  // The second answer came with region 0, so the 3 stored by the first is still there.
  EXPECT_EQ(file.savedEndpoint("box", "tcp:8080").first.RelayRegion, 3);
}

TEST_F(EndpointCacheTest, ForgetDropsOnlyAnExistingEntry) {
  stateFile file(Cfg());
  ASSERT_TRUE(platform::MkdirAll(file.Dir(), 0700).ok());
  // The unknown key shows whether the file was rewritten: a rewrite drops it.
  const std::string text =
      R"({"app_key":1,"theres":{"box":{"address":"a"},"web":{"address":"b"}}})";
  WriteFile(file.Path(), text);
  file.forgetEndpoint("none");
  // Equal bytes, the unknown key included, prove that no save took place for a name that is not in
  // the map.
  EXPECT_EQ(ReadAll(file.Path()), text);

  file.forgetEndpoint("box");
  Result<accountState> got = file.load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Theres.count("box"), 0u);
  EXPECT_EQ(got->Theres.count("web"), 1u);
  EXPECT_THAT(ReadAll(file.Path()), ::testing::Not(HasSubstr("app_key")));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(EndpointCacheTest, FileFailuresAreLoggedNotReturned) {
  stateFile file(Cfg());
  ASSERT_TRUE(platform::MkdirAll(file.Dir(), 0700).ok());
  // Not decodable, so rememberEndpoint stops at the load. Its edit never runs and the broken text
  // stays for the last check of this part.
  WriteFile(file.Path(), "{broken");
  file.rememberEndpoint("box", Registry({"ssh"}));
  file.forgetEndpoint("box");  // unreadable: nothing to drop, nothing logged
  EXPECT_FALSE(file.savedEndpoint("box", "ssh").second);
  // One line for three calls: only rememberEndpoint reports the unreadable file, while the other
  // two treat it as having no entry.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("level=WARN msg=\"saving the there's endpoint failed\" "
                                  "there=box err=\"here: decode account: "));
  EXPECT_EQ(ReadAll(file.Path()), "{broken");

  // A save that fails while dropping an entry.
  logs_.clear();
  ASSERT_TRUE(file.save(FullState()).ok());
  {
    // The limit affects writing alone, so the load inside forgetEndpoint works and finds "box";
    // the failure comes from the save.
    FileSizeLimit limit(16);
    file.forgetEndpoint("box");
  }
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("level=WARN msg=\"dropping the there's endpoint failed\" "
                                  "there=box err=\"here: write account: write "));
  // The failed save never reached its rename, so "box" is still in the file even though it was
  // erased from the state in memory.
  EXPECT_EQ(ReadAll(file.Path()), kFullText);
  EXPECT_TRUE(Temporaries(file.Dir()).empty());
}

// Two threads each make 100 changes to different parts of the same file. If load and save were not
// under one lock, a thread could save a state it had read before the other's change and so undo
// it. That would show below as a missing entry or an old certificate.
TEST_F(EndpointCacheTest, RelayCertificateSavesAndEndpointChangesDoNotLoseEachOther) {
  stateFile file(Cfg());
  accountState enrolled;
  enrolled.BaseURL = "https://cw.example.com";
  enrolled.DeviceID = "dev-1";
  ASSERT_TRUE(file.save(enrolled).ok());
  constexpr int kRounds = 100;
  // Filled by the certificate thread alone and read after the joins, so it needs no lock of its
  // own.
  std::vector<Error> cert_errors;
  std::thread certs([&] {
    for (int i = 0; i < kRounds; ++i) {
      cert_errors.push_back(
          file.saveRelayCert(Sprintf("pem-%d", i), Time::Unix(kNewYear2026 + i, 0)));
    }
  });
  std::thread endpoints([&] {
    for (int i = 0; i < kRounds; ++i)
      file.rememberEndpoint(Sprintf("there-%d", i), Registry({"ssh"}));
  });
  certs.join();
  endpoints.join();

  for (const Error& err : cert_errors) EXPECT_TRUE(err.ok()) << err.Text();
  // rememberEndpoint returns nothing, so an empty log is the evidence that none of its saves
  // failed.
  EXPECT_TRUE(logs_.empty());
  Result<accountState> got = file.load();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  // Rounds run from 0 to 99 in order within their thread, so the last certificate is "pem-99",
  // wherever the endpoint saves fell in between.
  EXPECT_EQ(got->RelayCertPEM, Sprintf("pem-%d", kRounds - 1));
  EXPECT_EQ(got->RelayCertNotAfter, Time::Unix(kNewYear2026 + kRounds - 1, 0));
  EXPECT_EQ(got->Theres.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(got->DeviceID, "dev-1");
  EXPECT_EQ(file.loadRelayCertPEM(), got->RelayCertPEM);
  EXPECT_TRUE(Temporaries(file.Dir()).empty());
}

TEST_F(EndpointCacheTest, RemoveDeletesTheFileAndAcceptsAMissingOne) {
  stateFile file(Cfg());
  ASSERT_TRUE(file.save(FullState()).ok());
  EXPECT_TRUE(file.remove().ok());
  EXPECT_FALSE(std::filesystem::exists(file.Path()));
  // The file is already gone: unlink reports ENOENT, which remove takes as success.
  EXPECT_TRUE(file.remove().ok());
  // A missing file loads as an empty state, so the certificate text is empty here without any
  // error being involved.
  EXPECT_EQ(file.loadRelayCertPEM(), "");
}

}  // namespace
}  // namespace cobble::here

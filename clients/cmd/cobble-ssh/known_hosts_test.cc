/*
 * Tests the known_hosts output in three layers: checking a key's text, reducing ssh's host name to
 * a there name, and joining the two into a line from cached account state. The first two layers
 * are pure functions driven by tables in which an empty or null expectation means refusal. The
 * third runs against a temporary state directory that the fixture fills with "desktop.json" and,
 * through SaveAccount, with account state. A test therefore saves its accounts before it asks for
 * a line.
 */
#include "clients/cmd/cobble-ssh/known_hosts.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli-sdk/here/client.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/state.h"
#include "gtest/gtest.h"

namespace cobble::cobblessh {
namespace {

// Real keys as ssh-keygen wrote them (the ECDSA one without a comment).
constexpr char kEd25519[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICESaOmIPO57z8S9fv3aVGLOhrbEMtnAmzOccT1svgJC";
// Must keep its single "=" and the "8" before it: the unpadded and non-canonical rows below cut or
// replace exactly those characters.
constexpr char kEcdsa[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGi5UiFvNyUjdi31tp+b"
    "KEEBsNDt2EkHDi7x/AGMTDktcgYKorZd2f7tmoSFn8zF3WLAUvjflurNKEIXuAtdpV8=";

TEST(CanonicalHostKeyTest, AcceptsOnlyWellFormedPublicKeyLines) {
  // The type and its blank take 12 bytes, so this is the bare base64, ready to be paired with
  // other types and separators.
  const std::string ed_blob = std::string(kEd25519).substr(12);
  const std::string ec = kEcdsa;
  struct Case {
    const char* name;
    std::string key;
    std::string want;  // "": refused
  };
  // Each refusal stops at a different check. "AAAAC3NzaC1lZDI1NTE5" decodes to 15 bytes, a 4-byte
  // length and the 11-byte type, so no key material is left. "8" is 60, whose two unused low bits
  // are zero; "9" is 61, which sets one of them, so the same bytes would have a second spelling.
  const Case cases[] = {
      {"ed25519", kEd25519, kEd25519},
      {"ecdsa with padding", kEcdsa, kEcdsa},
      {"comment dropped", std::string(kEd25519) + " root@demo", kEd25519},
      {"trailing newline of a .pub file", std::string(kEd25519) + " root@demo\n", kEd25519},
      {"tab between the fields", "ssh-ed25519\t" + ed_blob, kEd25519},
      {"empty", "", ""},
      {"type only", "ssh-ed25519", ""},
      {"unknown type", "ssh-foo " + ed_blob, ""},
      {"certificate type", "ssh-ed25519-cert-v01@openssh.com " + ed_blob, ""},
      {"type differs from the blob's", "ssh-rsa " + ed_blob, ""},
      {"type in other case", "SSH-ED25519 " + ed_blob, ""},
      {"not base64", "ssh-ed25519 AAAA$$$$", ""},
      {"unpadded", "ecdsa-sha2-nistp256 " + ec.substr(20, ec.size() - 21), ""},
      {"non-canonical last character", ec.substr(0, ec.size() - 2) + "9=", ""},
      {"blob holds the type and nothing more", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", ""},
      {"blob too short for a length", "ssh-ed25519 AAA=", ""},
      {"newline inside", "ssh-ed25519\n" + ed_blob, ""},
      {"second line", std::string(kEd25519) + "\nevil.example " + kEd25519, ""},
      {"control byte in the comment", std::string(kEd25519) + " a\x1b[2Jb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = CanonicalHostKey(c.key);
    if (c.want.empty()) {
      // A fatal assertion, because the next line reads the error; one failing row ends the whole
      // test and leaves later rows unrun.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.err().Text(), "the there's SSH host key is not a public key line");
    } else {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ThereOfKnownHostTest, NamesAndRefusals) {
  struct Case {
    std::string host;
    const char* want;  // nullptr: refused
  };
  // The bracketed rows split at the first "]:", so "[box]:22]:22" leaves the port text "22]:22",
  // and "[]:22" leaves an empty name. "-box", "a.b" and ".there.cobbleward.internal" hold only
  // permitted bytes, so they pass the byte check and are refused by the there name rule instead.
  const Case cases[] = {
      {"box", "box"},
      {"box.there.cobbleward.internal", "box"},
      {"Box.there.cobbleward.internal.", "box"},
      {"[box]:2222", "box"},
      {"[box.there.cobbleward.internal]:65535", "box"},
      {"web-1", "web-1"},
      {"", nullptr},
      {"box evil.example", nullptr},
      {"box\n", nullptr},
      {"box\tx", nullptr},
      {"box,evil", nullptr},
      {"*", nullptr},
      {"b?x", nullptr},
      {"!box", nullptr},
      {"@cert-authority", nullptr},
      {"|1|abc", nullptr},
      {"#box", nullptr},
      {"b\x01x", nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},
      {"-box", nullptr},
      {"a.b", nullptr},  // not one there name
      {".there.cobbleward.internal", nullptr},
      {"[box]", nullptr},
      {"[box]:", nullptr},
      {"[box]:0", nullptr},
      {"[box]:+22", nullptr},
      {"[box]:22x", nullptr},
      {"[box]:65536", nullptr},
      {"[box]:22]:22", nullptr},
      {"[]:22", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<std::string> got = ThereOfKnownHost(c.host);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << *got;
      // rfind from position 0 is a prefix test; the quoted host after it changes from row to row.
      EXPECT_EQ(got.err().Text().rfind("bad host \"", 0), 0u) << got.err().Text();
    } else {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A desktop-app state directory with two accounts, each with its own "account.json".
class KnownHostsLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cobblessh_known_hosts.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/desktop.json")
        << R"({"accounts":[{"base_url":"https://one.example"},{"base_url":"https://Two.example"}],)"
        << R"("active":"https://one.example"})";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the account state of `base` (normalised) with the given "theres".
  void SaveAccount(const std::string& base, std::map<std::string, here::savedEndpoint> theres,
                   const std::string& device = "dev-1") {
    // The directory is derived as KnownHostsLine derives it from the validated URL, so `base` has
    // to be in that normalised form or the lookup would miss the file.
    here::stateFile file({.Dir = platform::JoinPath({dir_, here::accountDirName(base)})});
    // save returns an Error that is false on success. A failure here returns from this helper, not
    // from the calling test.
    ASSERT_FALSE(file.save({.BaseURL = base, .DeviceID = device, .Theres = std::move(theres)}));
  }

  std::string dir_;
};

TEST_F(KnownHostsLineTest, PrintsTheCachedKeyForTheHostSshAskedFor) {
  SaveAccount("https://one.example",
              {{"box", {.SSHHostKey = std::string(kEd25519) + " root@box\n"}},
               {"nokey", {}},
               {"bad", {.SSHHostKey = "ssh-ed25519 AAAA"}}});
  // Both accounts know a "box" but with different keys, so the printed key shows which account's
  // state was read.
  SaveAccount("https://two.example", {{"box", {.SSHHostKey = kEcdsa}}});
  struct Case {
    const char* name;
    std::string server;
    std::string host;
    std::string want;
  };
  // The host is printed back as ssh gave it, brackets, port and suffix included, though the lookup
  // uses the bare name "box". A missing endpoint or key is an empty success, not an error.
  const Case cases[] = {
      {"active account", "", "box", std::string("box ") + kEd25519 + "\n"},
      {"port other than 22", "", "[box]:2222", std::string("[box]:2222 ") + kEd25519 + "\n"},
      {"suffixed name kept as asked", "", "box.there.cobbleward.internal",
       std::string("box.there.cobbleward.internal ") + kEd25519 + "\n"},
      {"--server picks the other account", "HTTPS://TWO.EXAMPLE", "box",
       std::string("box ") + kEcdsa + "\n"},
      {"no cached endpoint", "", "web", ""},
      {"endpoint without a host key", "", "nokey", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = KnownHostsLine(dir_, c.server, c.host);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, c.want);
  }

  // "AAAA" decodes to three bytes, too few for a length; the leading "bad: " is the there name
  // wrapped around the key error.
  Result<std::string> bad = KnownHostsLine(dir_, "", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "bad: the there's SSH host key is not a public key line");
  Result<std::string> host = KnownHostsLine(dir_, "", "box x");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.err().Text(), "bad host \"box x\"");
}

TEST_F(KnownHostsLineTest, NothingWithoutAnEnrolledAccountState) {
  // No "account.json" at all.
  Result<std::string> none = KnownHostsLine(dir_, "", "box");
  ASSERT_TRUE(none.ok()) << none.err().Text();
  EXPECT_EQ(*none, "");
  // A state the desktop app left without a device: nothing is vouched for.
  SaveAccount("https://one.example", {{"box", {.SSHHostKey = kEd25519}}}, /*device=*/"");
  // The entry holds a good key, so the empty result comes from the device check, which runs before
  // the lookup.
  Result<std::string> unenrolled = KnownHostsLine(dir_, "", "box");
  ASSERT_TRUE(unenrolled.ok()) << unenrolled.err().Text();
  EXPECT_EQ(*unenrolled, "");
  // The account choice fails as the proxy run's does.
  Result<std::string> other = KnownHostsLine(dir_, "https://three.example", "box");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.err().Text(), "the CobbleWard app is not signed in to https://three.example");
  EXPECT_EQ(std::filesystem::exists(dir_ + "/keys"), false) << "the command creates nothing";
}

}  // namespace
}  // namespace cobble::cobblessh

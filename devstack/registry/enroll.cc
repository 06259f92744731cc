/*
 * Sets up a device on disk as if the app had signed it in. Enroll wraps EnrollSteps, which
 * normalises the base URL first, because that text names the machine key, is hashed into the
 * account directory name and is stored in both JSON files. The steps then make the machine key and
 * the node key pair, write the account file, update the account list and, if asked, add the device
 * to a registry's configuration. Of the keys, the registry receives only the machine public key.
 */
#include "devstack/registry/enroll.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/assertion.h"
#include "devstack/registry/config.h"
#include "devstack/registry/files.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::devstack {

// The enrolment fields of "account.json", written as the app writes them.
struct enrolledAccount {
  std::string base_url;
  std::string device_id;
  std::string node_key;
  Time relay_cert_not_after;
};
constexpr auto JSONFields(const enrolledAccount*) {
  return std::make_tuple(
      json::Field("base_url", &enrolledAccount::base_url),
      json::Field("device_id", &enrolledAccount::device_id),
      json::Field("node_key", &enrolledAccount::node_key),
      json::Field("relay_cert_not_after", &enrolledAccount::relay_cert_not_after));
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Adds `base` to desktop.json's "accounts" (once) and, if asked, makes it "active"; keys the
// app wrote that this helper does not know are kept.
Error UpdateDesktop(const std::string& path, const std::string& base, bool make_active) {
  // Starts as an empty object, so a missing desktop.json is built from nothing. Any other read
  // error returns before the file is touched.
  nlohmann::json doc = nlohmann::json::object();
  Result<std::string> data = platform::ReadFile(path);
  if (data.ok()) {
    ASSIGN_OR_RETURN(doc, json::Parse(*data));
    if (!doc.is_object()) return Errorf("%s is not a JSON object", path);
  } else if (!IsErrno(data.err(), ENOENT)) {
    return data.err();
  }
  // operator[] inserts null when the key is absent; the next line turns null, or any other
  // non-array, into an empty list. The reference points into `doc`, so the push below ends up in
  // the dump.
  nlohmann::json& accounts = doc["accounts"];
  if (!accounts.is_array()) accounts = nlohmann::json::array();
  bool present = std::any_of(accounts.begin(), accounts.end(), [&](const nlohmann::json& a) {
    // value() throws on anything but an object, so is_object() has to come first.
    return a.is_object() && a.value("base_url", "") == base;
  });
  if (!present) accounts.push_back({{"base_url", base}});
  // A file without "active" gets one even when make_active is false, so the first account enrolled
  // becomes the active one either way.
  if (make_active || !doc.contains("active")) doc["active"] = base;
  return WriteFileAtomic(path, doc.dump(), 0600);
}

Result<Enrolment> EnrollSteps(const EnrollOptions& opts) {
  Enrolment out;
  ASSIGN_OR_RETURN(out.base_url, NormaliseBaseURL(opts.base_url));
  if (opts.app_state_dir.empty() || opts.device_id.empty())
    return Error::New("app state directory and device ID are required");
  RETURN_IF_ERROR(platform::MkdirAll(opts.app_state_dir, 0700));
  ASSIGN_OR_RETURN(auto keys,
                   platform::NewFileKeyStore(platform::JoinPath({opts.app_state_dir, "keys"})));
  // On a first enrolment there is no key to delete, and that must not count as an error.
  RETURN_IF_ERROR(keys->Delete(out.base_url));
  ASSIGN_OR_RETURN(platform::SignerPtr signer, keys->Create(out.base_url));
  ASSIGN_OR_RETURN(out.machine_public_key_pem, PublicKeyPEMFromDER(signer->PublicKeyDER()));

  ASSIGN_OR_RETURN(tunneladdr::Key node_private, tunneladdr::NewPrivateKey());
  ASSIGN_OR_RETURN(tunneladdr::Key node_public, tunneladdr::PublicKeyOf(node_private));
  out.node_public_key = tunneladdr::FormatPublicKey(node_public);

  out.account_dir = platform::JoinPath({opts.app_state_dir, AccountDirName(out.base_url)});
  RETURN_IF_ERROR(platform::MkdirAll(out.account_dir, 0700));
  enrolledAccount account{.base_url = out.base_url,
                          .device_id = opts.device_id,
                          .node_key = tunneladdr::FormatPrivateKey(node_private),
                          .relay_cert_not_after = Time()};
  // Written before desktop.json, so the account list does not gain an account whose file failed to
  // be written.
  RETURN_IF_ERROR(WriteFileAtomic(platform::JoinPath({out.account_dir, "account.json"}),
                                  json::Marshal(account), 0600));
  RETURN_IF_ERROR(UpdateDesktop(platform::JoinPath({opts.app_state_dir, "desktop.json"}),
                                out.base_url, opts.make_active));

  if (!opts.registry_state_dir.empty()) {
    RETURN_IF_ERROR(platform::MkdirAll(opts.registry_state_dir, 0700));
    // `revoked` stays false and AddDevice replaces an entry with the same ID, so enrolling a
    // revoked device again clears its mark.
    DeviceEntry device{.device_id = opts.device_id,
                       .org_id = opts.org_id.empty() ? "org-dev" : opts.org_id,
                       .public_key_pem = out.machine_public_key_pem,
                       .services = opts.services};
    RETURN_IF_ERROR(AddDevice(platform::JoinPath({opts.registry_state_dir, kConfigFile}), device));
  }
  return out;
}

}  // namespace

Result<std::string> NormaliseBaseURL(std::string_view raw) {
  auto fail = [&](const char* why) {
    return Errorf("devstack: base URL %q: %s", std::string(raw), why);
  };
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  std::string scheme = Lower(raw.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail("scheme must be http or https");
  std::string_view rest = raw.substr(sep + 3);
  size_t slash = rest.find('/');
  // Without a slash the count is npos and `host` is the whole rest, port included.
  std::string_view host = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return fail("has a path");
  if (host.empty()) return fail("no host");
  if (host.find_first_of("@?#") != std::string_view::npos)
    return fail("has user information, a query or a fragment");
  return scheme + "://" + Lower(host);
}

// Hashes the bytes as given, so a URL that was not normalised leads to a different directory.
std::string AccountDirName(std::string_view normalised_base_url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normalised_base_url.data()),
         normalised_base_url.size(), digest);
  std::string hex;
  // "%02x" keeps leading zeros (byte 10 gives "0a"), so 8 bytes always make 16 digits.
  for (int i = 0; i < 8; ++i) hex += Sprintf("%02x", static_cast<int>(digest[i]));
  return "accounts/" + hex;
}

Result<Enrolment> Enroll(const EnrollOptions& opts) {
  Result<Enrolment> r = EnrollSteps(opts);
  if (!r.ok()) return Errorf("devstack: enroll: %w", r.err());
  return r;
}

}  // namespace cobble::devstack

// The relay certificate manager of one account: holds the current relay certificate, loads it
// from the account's state at first use, renews it through the registry once half of its
// validity has passed, saves the renewed one, admits the device at relay servers and reports
// its state.
//
// Thread-safety: every Manager operation may be called from any thread. Lock order: renewMu
// (held across the whole of Cert, the load, renew and save calls included) before mu (held
// only for short reads and writes, never across a call out). Status takes only mu and so never
// waits for a renewal.
#ifndef COBBLE_CLI_SDK_INTERNAL_RELAYCERT_MANAGER_H_
#define COBBLE_CLI_SDK_INTERNAL_RELAYCERT_MANAGER_H_

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cli-sdk/internal/relaycert/admit.h"
#include "cli-sdk/internal/relaycert/cert.h"
#include "cli-sdk/internal/relaycert/relay.h"
#include "contracts/lib/clock/clock.h"

namespace cobble::relaycert {

// Asks the registry for a new certificate for `node_key`; returns its PEM text (empty when the
// registry sent none) or the call's error. Blocks on ctx.
using Renewer = std::function<Result<std::string>(const Context& ctx, const std::string& node_key)>;

struct Config {
  // This device's public node key text; a certificate is usable only if it names exactly it.
  std::string NodeKey{};
  // Returns the stored certificate text, or "" when none is stored. Empty: nothing is loaded.
  std::function<std::string()> Load{};
  // Stores a renewed certificate. Empty: nothing is saved.
  std::function<Error(const std::string& pem, Time not_after)> Save{};
  // Empty: nothing is renewed; only a loaded certificate is presented.
  Renewer Renew{};
  // Carries the default relay admission calls. Default, when Admitter is empty: a fresh client
  // (TLS 1.3 at least, HTTP/2 when offered, no proxy, every server certificate verified).
  std::shared_ptr<connect::HTTPClient> HTTPClient{};
  // Default: the real clock. Not owned; must outlive the Manager.
  clock::Clock* Clock = nullptr;
  // Default: discards everything.
  log::Logger Logger{};
  // Makes one relay admission call. Default: ConnectAdmitter(HTTPClient).
  relaycert::Admitter Admitter{};
};

// A snapshot of the manager's state, reported as JSON with the keys below.
struct Status {
  bool Admitted = false;     // the last admission admitted the device at at least one relay
  Time Until{};              // earliest expiry of the last successful admission; zero otherwise
  Time CertNotAfter{};       // NotAfter of the current certificate; zero before the first one
  std::string LastError{};   // message of the last failed admission; "" after a successful one
  std::string RenewError{};  // message of the last failed renewal; "" after a successful one

  bool operator==(const Status&) const = default;
};

constexpr auto JSONFields(const Status*) {
  return std::make_tuple(json::Field("relay_admitted", &Status::Admitted),
                         json::Field("relay_admitted_until", &Status::Until),
                         json::Field("relay_cert_not_after", &Status::CertNotAfter),
                         json::Field("relay_error", &Status::LastError, json::kOmitEmpty),
                         json::Field("relay_renew_error", &Status::RenewError, json::kOmitEmpty));
}

class Manager {
 public:
  // Fills the defaults of `cfg`; never fails. Holds no thread of its own.
  explicit Manager(Config cfg);
  static std::unique_ptr<Manager> New(Config cfg) {
    return std::make_unique<Manager>(std::move(cfg));
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate to present now. Loads the stored one at first use; renews when the current
  // one is not fresh (past its RenewAt, expired, or for another node key). When renewal fails
  // the current certificate is still returned while it is usable. Concurrent callers wait for
  // one another and see the first one's result. Blocks on ctx during renewal.
  // Errors: "renew relay certificate: <cause>" (renewal failed, nothing usable);
  // "renewed relay certificate: <parse error>"; "renewed relay certificate names node key
  // "<key>", not this device's"; ErrNoCert (no renewer, nothing usable).
  Result<relaycert::Cert> Cert(const Context& ctx) EXCLUDES(renewMu, mu);

  // Admits the device at every relay at once, each call bounded by 10 s, and records the
  // outcome in the status. Success when at least one relay admitted the device (the refusals
  // of the others are logged at warning level); an empty list succeeds at once without
  // touching the certificate or the status. Errors: the error of Cert, unchanged; or one that
  // matches ErrRelayRefused and reads "relay refused this device: <refusals joined by "; ">".
  Error Admit(const Context& ctx, const std::vector<Relay>& relays) EXCLUDES(renewMu, mu);

  // A copy of the status. Never waits for a renewal.
  relaycert::Status Status() EXCLUDES(mu);

 private:
  struct answer {
    Time until;     // set when admitted
    Error refusal;  // a Refusal, or empty when admitted
  };

  answer admitOne(const Context& ctx, const Relay& relay, const std::string& pem);
  Result<relaycert::Cert> renew(const Context& ctx, const relaycert::Cert& current, Time now)
      REQUIRES(renewMu) EXCLUDES(mu);
  Result<relaycert::Cert> acceptRenewed(const std::string& text) REQUIRES(renewMu) EXCLUDES(mu);
  void loadStored() REQUIRES(renewMu) EXCLUDES(mu);
  void recordAdmission(const std::vector<answer>& answers, Error* result) EXCLUDES(mu);
  void setCert(const relaycert::Cert& next) EXCLUDES(mu);
  void setRenewError(const Error& err) EXCLUDES(mu);

  // Constant after construction.
  const Config cfg;

  Mutex renewMu ACQUIRED_BEFORE(mu);  // serialises Cert
  Mutex mu;
  relaycert::Cert cert GUARDED_BY(mu);  // empty until one is loaded or renewed
  relaycert::Status status GUARDED_BY(mu);
};

}  // namespace cobble::relaycert

#endif  // COBBLE_CLI_SDK_INTERNAL_RELAYCERT_MANAGER_H_

/*
 * Serves the relay certificate from memory and falls back in steps: the stored text, then a
 * renewal, then whatever is still usable. Cert drives loadStored, renew and acceptRenewed, all
 * under renewMu, and setCert is the one place that replaces the held certificate, together with
 * its expiry in the status. The helpers lock mu themselves, so mu must be released before calling
 * one.
 */
#include "cli-sdk/internal/relaycert/manager.h"

#include "base/format.h"
#include "platform-components/connect/connect.h"

namespace cobble::relaycert {
namespace {

Config WithDefaults(Config cfg) {
  if (cfg.Clock == nullptr) cfg.Clock = &clock::RealClock();
  // The HTTP client only carries the default admission calls; an injected Admitter makes its
  // own way to the relays.
  if (!cfg.Admitter) {
    if (!cfg.HTTPClient) cfg.HTTPClient = std::make_shared<connect::HTTPClient>();
    cfg.Admitter = ConnectAdmitter(cfg.HTTPClient);
  }
  return cfg;
}

}  // namespace

Manager::Manager(Config config) : cfg(WithDefaults(std::move(config))) {}

Result<relaycert::Cert> Manager::Cert(const Context& ctx) {
  MutexLock renew_lock(renewMu);
  // Read once renewMu is held, so a caller that waited out another's renewal judges the
  // certificate by the time of its own turn.
  Time now = cfg.Clock->Now();
  relaycert::Cert current;
  {
    MutexLock lock(mu);
    current = cert;
  }
  // Missing or unreadable stored text leaves the held certificate empty, so the next call tries
  // the load again.
  if (!current.Present() && cfg.Load) {
    loadStored();
    MutexLock lock(mu);
    current = cert;
  }
  if (current.Fresh(now, cfg.NodeKey)) return current;
  if (cfg.Renew) return renew(ctx, current, now);
  if (current.Usable(now, cfg.NodeKey)) return current;
  return ErrNoCert;
}

void Manager::loadStored() {
  std::string text = cfg.Load();
  if (text.empty()) return;
  Result<relaycert::Cert> stored = Parse(text);
  if (!stored.ok()) {
    cfg.Logger.Warn("stored relay certificate unreadable; renewing", {{"err", stored.err()}});
    return;
  }
  setCert(*stored);
}

Result<relaycert::Cert> Manager::renew(const Context& ctx, const relaycert::Cert& current,
                                       Time now) {
  Result<std::string> text = cfg.Renew(ctx, cfg.NodeKey);
  if (text.ok()) return acceptRenewed(*text);
  // Recorded before the fallback, so the status shows the failure even when Cert succeeds with the
  // current certificate.
  setRenewError(text.err());
  if (current.Usable(now, cfg.NodeKey)) {
    cfg.Logger.Warn("relay certificate renewal failed; presenting the current one until it expires",
                    {{"expires", current.NotAfter}, {"err", text.err()}});
    return current;
  }
  return Errorf("renew relay certificate: %w", text.err());
}

Result<relaycert::Cert> Manager::acceptRenewed(const std::string& text) {
  Result<relaycert::Cert> renewed = Parse(text);
  if (!renewed.ok()) {
    setRenewError(renewed.err());
    return Errorf("renewed relay certificate: %w", renewed.err());
  }
  // A certificate for another key would be refused by every relay and there; keeping the
  // current one leaves the device able to present what it has.
  if (renewed->NodeKey.empty() || renewed->NodeKey != cfg.NodeKey) {
    // An empty name has its own test above, since it would otherwise equal an empty cfg.NodeKey.
    Error err =
        Errorf("renewed relay certificate names node key %q, not this device's", renewed->NodeKey);
    setRenewError(err);
    return err;
  }
  // Cleared before the save: a failed save is only logged and does not count as a failed renewal.
  setRenewError(Error());
  if (cfg.Save) {
    if (Error err = cfg.Save(renewed->PEM, renewed->NotAfter)) {
      cfg.Logger.Warn("relay certificate not saved; it is renewed again next start",
                      {{"err", err}});
    }
  }
  setCert(*renewed);
  cfg.Logger.Info("relay certificate renewed", {{"expires", renewed->NotAfter}});
  return renewed;
}

relaycert::Status Manager::Status() {
  MutexLock lock(mu);
  return status;
}

void Manager::setCert(const relaycert::Cert& next) {
  MutexLock lock(mu);
  cert = next;
  status.CertNotAfter = next.NotAfter;
}

void Manager::setRenewError(const Error& err) {
  MutexLock lock(mu);
  status.RenewError = err.Text();
}

}  // namespace cobble::relaycert

// There admission: before a session uses a new tunnel, and again while it holds one, the device
// presents its relay certificate to the there over the tunnel (ThereService.Admit, JSON bodies,
// plain HTTP to port 7446 inside the tunnel) and the there admits or refuses it. A there without
// an admission service admits on its allowlist alone; a refused connection on the admission
// port tells the device so.
//
// Thread-safety: everything here is stateless; admitThere may run for several tunnels at once.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_ADMIT_THERE_H_
#define COBBLE_CLI_SDK_HERE_SESSION_ADMIT_THERE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli-sdk/here/session/tunnel.h"
#include "cli-sdk/internal/relaycert/cert.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "platform-components/connect/connect.h"

namespace cobble::session {

// The there's admission service listens on this port inside the tunnel.
inline constexpr uint16_t kAdmissionPort = 7446;

inline const Error ErrThereRefused = Error::New("the there refused this device");

// A there that answered that it does not admit the device. Text: "<There>: the there refused
// this device: <Reason>". Is(err, ErrThereRefused) holds for it; it wraps nothing else.
class ThereRefusal : public ErrorImpl {
 public:
  ThereRefusal(std::string there, std::string reason)
      : There(std::move(there)), Reason(std::move(reason)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {ErrThereRefused}; }

  std::string There;   // the there's name
  std::string Reason;  // the there's words, or "refused" when it gave none
};

// The source of the relay certificate the device presents to theres.
class Certs {
 public:
  virtual ~Certs() = default;
  // The current relay certificate. Blocks on `ctx` (a renewal may reach the registry). Fails
  // when the device has no usable certificate.
  virtual Result<relaycert::Cert> Cert(const Context& ctx) = 0;
};

// Makes one ThereService.Admit call through `tunnel`: the decoded answer, or the call's error.
// Blocks until the answer or the end of `ctx`.
using ThereAdmitFunc = std::function<Result<cobbleward::there::v1::AdmitResponse>(
    const Context& ctx, const TunnelPtr& tunnel, const cobbleward::there::v1::AdmitRequest& req)>;

// An RPC client of ThereService.Admit whose every connection is tunnel->DialTCPPort(ctx, 7446):
// plain HTTP/1.1, one connection per call, JSON bodies. The URL's host name is only written
// into the request, never resolved. Nothing is shared between clients. REQUIRES: tunnel non-null.
connect::Client thereAdmitClient(const TunnelPtr& tunnel);

// The production ThereAdmitFunc: a fresh thereAdmitClient per call. A call that runs out of
// time before any connection through the tunnel (a tunnel that never came up) fails with "the
// there did not answer over the tunnel within <limit> (offline, or unreachable from this
// network)", the limit being the time `ctx` gave it ("10s"); when the tunnel's dial failed for
// a reason of its own as the time ran out, with that dial error's text instead. Either way the
// transport's error stays in the chain (ErrDeadlineExceeded, code deadline_exceeded).
Result<cobbleward::there::v1::AdmitResponse> callThereAdmit(
    const Context& ctx, const TunnelPtr& tunnel, const cobbleward::there::v1::AdmitRequest& req);

// True when `err` or any error it wraps is the system error ECONNREFUSED, or when its text holds
// "connection refused" or "connection was refused".
bool connectionRefused(const Error& err);

struct Config;

// The admission step of a session for `tunnel`, reading cfg.There, cfg.Certs, cfg.Logger and
// cfg.ThereAdmit. Succeeds at once without Certs. Otherwise it runs within 10 s of now (or
// earlier with `ctx`) and fails with one of:
//   a ThereRefusal (the there said no): final;
//   "session: there admission: <certificate error>" marked final (connectErr), when there is no
//     certificate and the admission port does not refuse connections;
//   "session: there admission: <call error>" as a plain error, which a caller may retry.
// A refused connection on the admission port counts as an admission.
Error admitThere(const Config& cfg, const Context& ctx, const TunnelPtr& tunnel);

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_ADMIT_THERE_H_

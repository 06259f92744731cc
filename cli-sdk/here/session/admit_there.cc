#include "cli-sdk/here/session/admit_there.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cli-sdk/here/session/session.h"
#include "contracts/cobbleward/procedures.h"

namespace cobble::session {

namespace {

namespace therev1 = cobbleward::there::v1;

// Names nothing that resolves (".invalid" is reserved for that): the transport only writes it
// into the request line and Host header, since every connection comes from the tunnel.
constexpr char kAdmissionBaseURL[] = "http://admission.there.invalid:7446";

// The whole admission, certificate request included, within this much of its start.
constexpr Duration kAdmissionTimeout = 10 * kSecond;

// The there's `until`, for the log only; the Unix epoch when it sent none.
Time untilOf(const therev1::AdmitResponse& resp) {
  if (!resp.has_until()) return Time::Unix(0, 0);
  return Time::Unix(resp.until().seconds(), resp.until().nanos());
}

// No certificate: a there whose admission port refuses connections admits on its allowlist;
// any other there would want a certificate we cannot give, which no retry mends.
Error admitWithoutCert(const Config& cfg, const Context& ctx, const TunnelPtr& tunnel,
                       const Error& cert_err) {
  Result<ConnPtr> conn = tunnel->DialTCPPort(ctx, kAdmissionPort);
  if (!conn.ok() && connectionRefused(conn.err())) {
    cfg.Logger.Debug(
        "no relay certificate and the there has no admission port; it admits on its allowlist",
        {{"there", cfg.There}, {"err", cert_err}});
    return Error();
  }
  if (conn.ok()) (*conn)->Close().Ignore();
  return markFinal(Errorf("session: there admission: %w", cert_err));
}

// The admission's view of the tunnel: whether any of its dials got a connection, that is,
// whether the there answered over the tunnel at all, and how the last failed dial ended.
class dialWatch : public Tunnel {
 public:
  explicit dialWatch(TunnelPtr inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<ConnPtr> DialTCPPort(const Context& ctx, uint16_t port) override {
    Result<ConnPtr> conn = inner_->DialTCPPort(ctx, port);
    MutexLock l(mu_);
    if (conn.ok()) {
      connected_ = true;
    } else {
      dial_err_ = conn.err();
    }
    return conn;
  }
  bool connected() {
    MutexLock l(mu_);
    return connected_;
  }
  Error dialErr() {
    MutexLock l(mu_);
    return dial_err_;
  }

 private:
  const TunnelPtr inner_;
  Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  Error dial_err_ GUARDED_BY(mu_);
};

bool timedOut(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || connect::CodeOf(err) == connect::Code::kDeadlineExceeded;
}

// How long the call had, to a tenth of a second ("10s", "4.5s", "300ms"), for the error text.
std::string limitOf(const Context& ctx) {
  const std::optional<MonoTime> deadline = ctx.Deadline();
  if (!deadline) return "";
  constexpr Duration kTenth = 100 * kMillisecond;
  const Duration left = std::chrono::duration_cast<Duration>(*deadline - MonoTime::clock::now());
  const int64_t tenths = std::max<int64_t>(1, (left + kTenth / 2) / kTenth);
  return " within " + FormatDuration(tenths * kTenth);
}

// A call that ran out of time before any connection through the tunnel: the tunnel never
// carried anything, so the there is offline or cannot be reached from here. The transport's
// text (a made-up admission URL) would only mislead; the error stays in the chain, so its code
// and ErrDeadlineExceeded are still found.
Error notAnswered(const Error& call_err, const std::string& limit) {
  return Wrap("the there did not answer over the tunnel" + limit +
                  " (offline, or unreachable from this network)",
              call_err);
}

// The answer's fields as the JSON codec writes them (the protobuf JSON form): the call is
// read and written here, since the schemas' reflection would build their descriptors first.
struct admitAnswer {
  bool Admitted = false;
  std::string Reason{};
  std::optional<Time> Until{};
};
constexpr auto JSONFields(const admitAnswer*) {
  return std::make_tuple(json::Field("admitted", &admitAnswer::Admitted),
                         json::Field("reason", &admitAnswer::Reason),
                         json::Field("until", &admitAnswer::Until));
}

// The admission call through the client, the request and its answer in their JSON form.
Error callAdmit(const connect::Client& client, const Context& ctx, const therev1::AdmitRequest& req,
                therev1::AdmitResponse* resp) {
  std::string body = json::Marshal(json::Object().Add("certPem", req.cert_pem(), json::kOmitEmpty));
  ASSIGN_OR_RETURN(std::string answer, client.CallUnaryRaw(ctx, std::move(body)));
  admitAnswer decoded;
  Error err = answer.empty() ? Error::New("empty JSON body") : json::Unmarshal(answer, decoded);
  if (err) {
    return Error::Make<connect::CallError>(
        connect::Code::kInternal,
        "connect: decode cobbleward.there.v1.AdmitResponse: " + err.Text(),
        std::vector<connect::ErrorDetail>{}, err);
  }
  resp->set_admitted(decoded.Admitted);
  resp->set_reason(decoded.Reason);
  if (decoded.Until) {
    resp->mutable_until()->set_seconds(decoded.Until->UnixSec());
    resp->mutable_until()->set_nanos(decoded.Until->Nanosecond());
  }
  return Error();
}

}  // namespace

std::string ThereRefusal::Message() const {
  return There + ": " + ErrThereRefused.Text() + ": " + Reason;
}

connect::Client thereAdmitClient(const TunnelPtr& tunnel) {
  connect::HTTPConfig http_cfg;
  http_cfg.dial = [tunnel](const Context& ctx) { return tunnel->DialTCPPort(ctx, kAdmissionPort); };
  return connect::Client(std::make_shared<connect::HTTPClient>(std::move(http_cfg)),
                         kAdmissionBaseURL, std::string(contracts::kThereServiceAdmit),
                         connect::Codec::kJSON);
}

Result<therev1::AdmitResponse> callThereAdmit(const Context& ctx, const TunnelPtr& tunnel,
                                              const therev1::AdmitRequest& req) {
  const std::string limit = limitOf(ctx);
  auto watch = std::make_shared<dialWatch>(tunnel);
  therev1::AdmitResponse resp;
  Error err = callAdmit(thereAdmitClient(watch), ctx, req, &resp);
  if (err && !watch->connected() && timedOut(err)) {
    // A dial that failed for a reason of its own (the tunnel broker did not start, say) as the
    // time ran out: the transport reports only the time-out, so its reason is told instead.
    const Error dial_err = watch->dialErr();
    if (dial_err && !timedOut(dial_err) && !Is(dial_err, ErrCanceled)) {
      return Wrap(dial_err.Text(), Join(err, dial_err));
    }
    return notAnswered(err, limit);
  }
  RETURN_IF_ERROR(err);
  return resp;
}

bool connectionRefused(const Error& err) {
  if (err.ok()) return false;
  if (IsErrno(err, ECONNREFUSED)) return true;
  std::string text = err.Text();
  return text.find("connection refused") != std::string::npos ||
         text.find("connection was refused") != std::string::npos;
}

Error admitThere(const Config& cfg, const Context& parent, const TunnelPtr& tunnel) {
  if (!cfg.Certs) return Error();
  auto timed = WithTimeout(parent, kAdmissionTimeout);
  const Context& ctx = timed.first;
  struct CancelAtEnd {
    CancelFunc fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{timed.second};

  Result<relaycert::Cert> cert = cfg.Certs->Cert(ctx);
  if (!cert.ok()) return admitWithoutCert(cfg, ctx, tunnel, cert.err());

  therev1::AdmitRequest req;
  req.set_cert_pem(cert->PEM);
  ThereAdmitFunc call = cfg.ThereAdmit ? cfg.ThereAdmit : ThereAdmitFunc(callThereAdmit);
  Result<therev1::AdmitResponse> resp = call(ctx, tunnel, req);
  if (!resp.ok()) {
    if (connectionRefused(resp.err())) {
      cfg.Logger.Debug("there has no admission port; it admits on its allowlist",
                       {{"there", cfg.There}, {"port", kAdmissionPort}});
      return Error();
    }
    return Errorf("session: there admission: %w", resp.err());
  }
  if (!resp->admitted()) {
    std::string reason = resp->reason().empty() ? "refused" : resp->reason();
    cfg.Logger.Error("there admission refused", {{"there", cfg.There}, {"reason", reason}});
    return Error::Make<ThereRefusal>(cfg.There, reason);
  }
  cfg.Logger.Debug("there admitted this device", {{"there", cfg.There}, {"until", untilOf(*resp)}});
  return Error();
}

}  // namespace cobble::session

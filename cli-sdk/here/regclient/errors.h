// The registry's error model: every failed registry call becomes one typed `Error` (found with
// As<regclient::Error>) carrying the Connect code and the registry's machine-readable detail,
// and each reason maps to an `Action` that tells callers how to respond. Inside this program
// the action decides whether the registry client retries a call (IsRetryable).
//
// Thread-safety: everything here is a pure function of its arguments; an Error is immutable.
#ifndef COBBLE_CLI_SDK_HERE_REGCLIENT_ERRORS_H_
#define COBBLE_CLI_SDK_HERE_REGCLIENT_ERRORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "platform-components/connect/connect.h"

namespace cobble::regclient {

namespace registryv1 = ::cobbleward::registry::v1;

// A failed registry call. Its text is "registry: <code name> (<reason name>): <Msg>", for
// example "registry: unavailable (there_offline): there is offline"; neither Detail nor
// RetryAfter is part of it. Unwrap gives the transport error it was made from, when there is
// one.
class Error : public ErrorImpl {
 public:
  Error() = default;
  explicit Error(cobble::Error cause) : err_(std::move(cause)) {}

  std::string Message() const override;
  std::vector<cobble::Error> Unwrap() const override;

  connect::Code Code = connect::Code::kUnknown;
  // REASON_UNSPECIFIED when the registry sent no detail; may be a number the schema does not
  // name.
  registryv1::Reason Reason = registryv1::REASON_UNSPECIFIED;
  Duration RetryAfter{};  // zero when the detail gave none
  int64_t RulesVersion = 0;
  std::string Detail;
  // The text the registry sent, without the transport's code prefix (named Msg because
  // Message() is the error's own text).
  std::string Msg;

 private:
  cobble::Error err_;
};

// How a caller should respond to a registry failure.
enum Action : int {
  ActionNone = 0,          // only report it
  ActionReauth = 1,        // the access token or assertion was not accepted
  ActionReenroll = 2,      // the device was revoked
  ActionRecentAuth = 3,    // the operation needs a recent sign-in
  ActionRetry = 4,         // the there or the registry is briefly unavailable
  ActionLimit = 5,         // a rate limit or a plan's device or relay limit
  ActionUpgrade = 6,       // the client's or the there's software is too old
  ActionEventsOff = 7,     // event reporting is disabled
  ActionRefreshRules = 8,  // the caller's rules version is out of date
  ActionRename = 9,        // the requested name is taken
};

// Converts a transport failure into a registry Error. Success stays success; an error whose
// chain already holds a registry Error, or holds no connect::CallError at all (a signing
// failure, say), is returned unchanged. Otherwise the result carries the CallError's code and
// message and the first detail that decodes as "cobbleward.registry.v1.ErrorDetail", its type
// written bare or as a type URL ending in "/cobbleward.registry.v1.ErrorDetail" (details of
// other types, and ones that fail to decode, are skipped), and unwraps to `e`.
cobble::Error FromConnect(const cobble::Error& e);

// The Reason of the first registry Error in the chain; REASON_UNSPECIFIED when there is none.
registryv1::Reason ReasonOf(const cobble::Error& e);

// The Code of the first registry Error in the chain; otherwise the transport's code
// (connect::CodeOf: kUnknown for an error that did not come from the transport, kOK for
// success).
connect::Code CodeOf(const cobble::Error& e);

// The action of the reason's rule when the reason has one; otherwise kRetry for unavailable,
// kReauth for unauthenticated and kNone for every other code.
Action ActionFor(const cobble::Error& e);

// True exactly when ActionFor(e) is ActionRetry.
bool IsRetryable(const cobble::Error& e);

// The schema's name without "REASON_", lower case ("token_expired", "unspecified"); "reason_N"
// for a number the schema does not name.
std::string ReasonName(registryv1::Reason reason);

}  // namespace cobble::regclient

#endif  // COBBLE_CLI_SDK_HERE_REGCLIENT_ERRORS_H_

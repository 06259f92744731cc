/*
 * Turns transport failures into registry Errors and classifies them. FromConnect copies the code
 * and message of the CallError it finds in the chain, and ReadDetails adds the reason fields from
 * the first usable detail. Callers then go through ActionFor, which looks the reason up in the
 * Rules table and falls back to the code when there is no row. ReasonOf and CodeOf search the
 * whole chain, so wrapping an Error with more context does not change its classification. The only
 * shared state is the rule table, which is read-only once built.
 */
#include "cli-sdk/here/regclient/errors.h"

#include <cctype>
#include <map>

#include "base/format.h"

namespace cobble::regclient {
namespace {

constexpr std::string_view kErrorDetailType = "cobbleward.registry.v1.ErrorDetail";

// Whether a detail's type names the registry's ErrorDetail. Connect peers write either the bare
// message name or a type URL ("type.googleapis.com/cobbleward.registry.v1.ErrorDetail"); as for
// an Any, the name is what follows the last '/'.
bool IsErrorDetailType(std::string_view type) {
  // The comparison after the cut is on the whole name, so
  // "type.googleapis.com/x.cobbleward.registry.v1.ErrorDetail" does not match. A type without a
  // slash is compared as it stands.
  const size_t slash = type.rfind('/');
  if (slash != std::string_view::npos) type.remove_prefix(slash + 1);
  return type == kErrorDetailType;
}

// The status code the registry sends with a reason, and what the caller should do about it.
// Lookups use the reason alone; `code` records the pairing.
struct rule {
  connect::Code code;
  Action action;
};

// The table is allocated once and not deleted, so it stays usable while other statics are
// destroyed. Keys are plain ints, so a reason number the schema does not name can be looked up and
// simply finds no row.
const std::map<int, rule>& Rules() {
  using C = connect::Code;
  // Built on first use and never changed; REASON_UNSPECIFIED deliberately has no row.
  static const auto* const rules = new std::map<int, rule>{
      {registryv1::REASON_TOKEN_EXPIRED, {C::kUnauthenticated, ActionReauth}},
      {registryv1::REASON_ASSERTION_INVALID, {C::kUnauthenticated, ActionReauth}},
      {registryv1::REASON_DEVICE_REVOKED, {C::kUnauthenticated, ActionReenroll}},
      {registryv1::REASON_RULE_DENIED, {C::kPermissionDenied, ActionNone}},
      {registryv1::REASON_ROLE_REQUIRED, {C::kPermissionDenied, ActionNone}},
      {registryv1::REASON_RECENT_AUTH_REQUIRED, {C::kPermissionDenied, ActionRecentAuth}},
      {registryv1::REASON_ORG_DISABLED, {C::kPermissionDenied, ActionNone}},
      {registryv1::REASON_THERE_UNKNOWN, {C::kNotFound, ActionNone}},
      {registryv1::REASON_TOKEN_UNKNOWN, {C::kNotFound, ActionNone}},
      {registryv1::REASON_THERE_OFFLINE, {C::kUnavailable, ActionRetry}},
      {registryv1::REASON_THERE_ACK_TIMEOUT, {C::kUnavailable, ActionRetry}},
      {registryv1::REASON_REGISTRY_DRAINING, {C::kUnavailable, ActionRetry}},
      {registryv1::REASON_RATE_LIMITED, {C::kResourceExhausted, ActionLimit}},
      {registryv1::REASON_PLAN_LIMIT_DEVICES, {C::kResourceExhausted, ActionLimit}},
      {registryv1::REASON_PLAN_LIMIT_RELAY, {C::kResourceExhausted, ActionLimit}},
      {registryv1::REASON_PLAN_LIMIT_TEAMS, {C::kResourceExhausted, ActionNone}},
      {registryv1::REASON_CLIENT_TOO_OLD, {C::kFailedPrecondition, ActionUpgrade}},
      {registryv1::REASON_THERE_TOO_OLD, {C::kFailedPrecondition, ActionUpgrade}},
      {registryv1::REASON_EVENTS_DISABLED, {C::kFailedPrecondition, ActionEventsOff}},
      {registryv1::REASON_RULES_VERSION_CONFLICT, {C::kAborted, ActionRefreshRules}},
      {registryv1::REASON_NAME_TAKEN, {C::kAlreadyExists, ActionRename}},
      {registryv1::REASON_INVALID_REQUEST, {C::kInvalidArgument, ActionNone}},
      {registryv1::REASON_INTERNAL, {C::kInternal, ActionNone}},
  };
  return *rules;
}

// Fills the reason fields of `out` from the first detail that decodes as an ErrorDetail.
void ReadDetails(const std::vector<connect::ErrorDetail>& details, Error& out) {
  for (const connect::ErrorDetail& d : details) {
    if (!IsErrorDetailType(d.type)) continue;
    registryv1::ErrorDetail detail;
    if (!detail.ParseFromString(d.value)) continue;
    out.Reason = detail.reason();
    out.RulesVersion = detail.rules_version();
    out.Detail = detail.detail();
    if (detail.has_retry_after()) {
      // Seconds and nanos are added: 2 s and 500,000,000 ns give 2.5 s.
      out.RetryAfter = detail.retry_after().seconds() * kSecond +
                       Duration(static_cast<int64_t>(detail.retry_after().nanos()));
    }
    // Later details are ignored, even if they hold another reason. When no detail qualifies, `out`
    // keeps its defaults.
    return;
  }
}

}  // namespace

std::string Error::Message() const {
  return Sprintf("registry: %s (%s): %s", connect::CodeName(Code), ReasonName(Reason), Msg);
}

std::vector<cobble::Error> Error::Unwrap() const {
  // A success value in err_ means there is no cause, and must not appear in the chain as if it
  // were one.
  if (err_.ok()) return {};
  return {err_};
}

cobble::Error FromConnect(const cobble::Error& e) {
  // As searches the chain, so an Error wrapped in further context also returns here. This makes a
  // second conversion harmless and keeps the outer text.
  if (e.ok() || As<Error>(e) != nullptr) return e;
  const connect::CallError* call = As<connect::CallError>(e);
  if (call == nullptr) return e;
  // The cause is all of `e`, not just the CallError inside it, so any context around the call
  // stays reachable through Unwrap.
  auto out = std::make_shared<Error>(e);
  out->Code = call->code();
  out->Msg = call->message();
  ReadDetails(call->details(), *out);
  return cobble::Error(std::move(out));
}

registryv1::Reason ReasonOf(const cobble::Error& e) {
  const Error* r = As<Error>(e);
  return r == nullptr ? registryv1::REASON_UNSPECIFIED : r->Reason;
}

connect::Code CodeOf(const cobble::Error& e) {
  if (const Error* r = As<Error>(e)) return r->Code;
  return connect::CodeOf(e);
}

Action ActionFor(const cobble::Error& e) {
  // The reason is tried before the code: permission_denied with REASON_THERE_OFFLINE gives
  // ActionRetry. Reason 99 has no row, so permission_denied then gives ActionNone, while
  // unavailable would give ActionRetry.
  const auto it = Rules().find(ReasonOf(e));
  if (it != Rules().end()) return it->second.action;
  switch (CodeOf(e)) {
    case connect::Code::kUnavailable:
      return ActionRetry;
    case connect::Code::kUnauthenticated:
      return ActionReauth;
    default:
      return ActionNone;
  }
}

// A retry delay plays no part: REASON_RATE_LIMITED maps to ActionLimit and is not retryable, even
// if RetryAfter is set.
bool IsRetryable(const cobble::Error& e) { return ActionFor(e) == ActionRetry; }

std::string ReasonName(registryv1::Reason reason) {
  // Reason_Name returns an empty string for a number it does not know, so such numbers are handled
  // first.
  if (!registryv1::Reason_IsValid(reason)) return Sprintf("reason_%d", static_cast<int>(reason));
  std::string name = registryv1::Reason_Name(reason);
  constexpr std::string_view kPrefix = "REASON_";
  if (std::string_view(name).substr(0, kPrefix.size()) == kPrefix) name.erase(0, kPrefix.size());
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace cobble::regclient

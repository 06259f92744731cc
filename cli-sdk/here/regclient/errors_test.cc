/*
 * Checks the conversion of transport failures into registry Errors and their classification, with
 * no server or client involved. Detail and CallFailure build the input by hand, and a table of
 * cases runs each one through FromConnect and compares the fields, text and action. Separate tests
 * cover errors that must pass through unchanged, classification through wrapped and joined errors,
 * and the naming of reasons. Tests that go through FromConnect depend on ReadDetails accepting the
 * type name that Detail writes.
 */
#include "cli-sdk/here/regclient/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace cobble::regclient {
namespace {

using connect::Code;

// Serializes an ErrorDetail under its bare type name. Cases that need another type name take only
// the `value` bytes from the result and pair them with their own type.
connect::ErrorDetail Detail(registryv1::Reason reason, int64_t rules_version = 0,
                            const std::string& text = "", Duration retry_after = Duration::zero()) {
  registryv1::ErrorDetail d;
  d.set_reason(reason);
  d.set_rules_version(rules_version);
  d.set_detail(text);
  // A zero delay leaves the field unset, so the case also covers a detail with no retry_after.
  if (retry_after != Duration::zero()) {
    // The delay is split as the protobuf Duration expects: 2500 ms becomes 2 seconds and
    // 500,000,000 nanos, which ReadDetails must add back together.
    d.mutable_retry_after()->set_seconds(retry_after / kSecond);
    d.mutable_retry_after()->set_nanos(static_cast<int32_t>((retry_after % kSecond).count()));
  }
  return {"cobbleward.registry.v1.ErrorDetail", d.SerializeAsString()};
}

cobble::Error CallFailure(Code code, const std::string& message,
                          std::vector<connect::ErrorDetail> details = {}) {
  return cobble::Error::Make<connect::CallError>(code, message, std::move(details));
}

TEST(FromConnectTest, ReadsCodeMessageAndFirstRegistryDetail) {
  const auto kOffline = registryv1::REASON_THERE_OFFLINE;
  // A number without a name in the schema. It has to survive serialization and come back as 99, so
  // that ReasonName gives "reason_99" and ActionFor falls back to the code.
  const auto kUnnamed = static_cast<registryv1::Reason>(99);
  struct Case {
    const char* name;
    Code code;
    std::vector<connect::ErrorDetail> details;
    registryv1::Reason reason;
    Duration retry_after;
    int64_t rules_version;
    std::string detail;
    Action action;
    std::string text;
  };
  // Several rows pair a code and a reason whose actions differ, to show which one decides:
  // unauthenticated alone is ActionReauth, but with REASON_DEVICE_REVOKED it is ActionReenroll.
  // Where details must be skipped, they carry REASON_INTERNAL or bytes that do not parse, so
  // reading the wrong one would change the expected reason. The type URL rows cover names that are
  // longer at either end than the real one.
  const Case cases[] = {
      {"unavailable without detail",
       Code::kUnavailable,
       {},
       registryv1::REASON_UNSPECIFIED,
       Duration::zero(),
       0,
       "",
       ActionRetry,
       "registry: unavailable (unspecified): boom"},
      {"unauthenticated without detail",
       Code::kUnauthenticated,
       {},
       registryv1::REASON_UNSPECIFIED,
       Duration::zero(),
       0,
       "",
       ActionReauth,
       "registry: unauthenticated (unspecified): boom"},
      {"revoked is reenroll, not reauth",
       Code::kUnauthenticated,
       {Detail(registryv1::REASON_DEVICE_REVOKED)},
       registryv1::REASON_DEVICE_REVOKED,
       Duration::zero(),
       0,
       "",
       ActionReenroll,
       "registry: unauthenticated (device_revoked): boom"},
      {"reason row wins over code",
       Code::kPermissionDenied,
       {Detail(kOffline)},
       kOffline,
       Duration::zero(),
       0,
       "",
       ActionRetry,
       "registry: permission_denied (there_offline): boom"},
      {"unnamed reason falls back to code",
       Code::kPermissionDenied,
       {Detail(kUnnamed)},
       kUnnamed,
       Duration::zero(),
       0,
       "",
       ActionNone,
       "registry: permission_denied (reason_99): boom"},
      {"unnamed reason with unavailable retries",
       Code::kUnavailable,
       {Detail(kUnnamed)},
       kUnnamed,
       Duration::zero(),
       0,
       "",
       ActionRetry,
       "registry: unavailable (reason_99): boom"},
      {"all detail fields; detail text and delay stay out of the message",
       Code::kAborted,
       {Detail(registryv1::REASON_RULES_VERSION_CONFLICT, 42, "rules moved", 2500 * kMillisecond)},
       registryv1::REASON_RULES_VERSION_CONFLICT,
       2500 * kMillisecond,
       42,
       "rules moved",
       ActionRefreshRules,
       "registry: aborted (rules_version_conflict): boom"},
      {"only the first ErrorDetail counts",
       Code::kResourceExhausted,
       {Detail(registryv1::REASON_RATE_LIMITED, 1), Detail(registryv1::REASON_INTERNAL, 2)},
       registryv1::REASON_RATE_LIMITED,
       Duration::zero(),
       1,
       "",
       ActionLimit,
       "registry: resource_exhausted (rate_limited): boom"},
      {"other types and undecodable details are skipped",
       Code::kFailedPrecondition,
       {{"google.rpc.RetryInfo", Detail(registryv1::REASON_INTERNAL).value},
        {"cobbleward.registry.v1.ErrorDetail", "\xff\xff\xff"},
        Detail(registryv1::REASON_CLIENT_TOO_OLD, 3)},
       registryv1::REASON_CLIENT_TOO_OLD,
       Duration::zero(),
       3,
       "",
       ActionUpgrade,
       "registry: failed_precondition (client_too_old): boom"},
      {"a type URL names the same detail",
       Code::kUnauthenticated,
       {{"type.googleapis.com/cobbleward.registry.v1.ErrorDetail",
         Detail(registryv1::REASON_DEVICE_REVOKED, 5).value}},
       registryv1::REASON_DEVICE_REVOKED,
       Duration::zero(),
       5,
       "",
       ActionReenroll,
       "registry: unauthenticated (device_revoked): boom"},
      {"a type URL of another message is skipped",
       Code::kUnavailable,
       {{"type.googleapis.com/cobbleward.registry.v1.ErrorDetailX",
         Detail(registryv1::REASON_INTERNAL).value},
        {"type.googleapis.com/x.cobbleward.registry.v1.ErrorDetail",
         Detail(registryv1::REASON_INTERNAL).value}},
       registryv1::REASON_UNSPECIFIED,
       Duration::zero(),
       0,
       "",
       ActionRetry,
       "registry: unavailable (unspecified): boom"},
      {"name taken",
       Code::kAlreadyExists,
       {Detail(registryv1::REASON_NAME_TAKEN)},
       registryv1::REASON_NAME_TAKEN,
       Duration::zero(),
       0,
       "",
       ActionRename,
       "registry: already_exists (name_taken): boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the last check of the loop looks for this same error in the
    // converted chain.
    const cobble::Error call = CallFailure(c.code, "boom", c.details);
    const cobble::Error err = FromConnect(call);
    const Error* reg = As<Error>(err);
    // The lines below dereference reg, so a null ends the whole test here, not just this row.
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->Code, c.code);
    EXPECT_EQ(reg->Msg, "boom");
    EXPECT_EQ(reg->Reason, c.reason);
    EXPECT_EQ(reg->RetryAfter, c.retry_after);
    EXPECT_EQ(reg->RulesVersion, c.rules_version);
    EXPECT_EQ(reg->Detail, c.detail);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ActionFor(err), c.action);
    // Ties IsRetryable to the action in every row, so the two cannot drift apart.
    EXPECT_EQ(IsRetryable(err), c.action == ActionRetry);
    EXPECT_TRUE(Is(err, call)) << "the transport error stays reachable";
  }
}

// Covers the early returns of FromConnect: success, a chain without a CallError, and a chain that
// already holds a registry Error.
TEST(FromConnectTest, PassesThroughWhatIsNotAFreshTransportFailure) {
  EXPECT_TRUE(FromConnect(cobble::Error()).ok());

  const cobble::Error local = cobble::Error::New("regclient: sign assertion: no");
  // With no CallError to read, the error comes back as it was. It then classifies as kUnknown with
  // no reason, which reaches the default branch of ActionFor.
  EXPECT_TRUE(FromConnect(local).SameAs(local));
  EXPECT_EQ(CodeOf(local), Code::kUnknown);
  EXPECT_EQ(ReasonOf(local), registryv1::REASON_UNSPECIFIED);
  EXPECT_EQ(ActionFor(local), ActionNone);

  const cobble::Error once =
      FromConnect(CallFailure(Code::kUnavailable, "x", {Detail(registryv1::REASON_THERE_OFFLINE)}));
  EXPECT_TRUE(FromConnect(once).SameAs(once));
  // The CallError is still reachable beneath this wrapper. Converting again would build a new
  // Error from its message "x" and lose the "here: connect:" prefix, so the existing registry
  // Error has to be noticed first.
  const cobble::Error wrapped = Errorf("here: connect: %w", once);
  EXPECT_TRUE(FromConnect(wrapped).SameAs(wrapped));
}

TEST(ClassifyTest, WrappingKeepsCodeReasonAndAction) {
  const cobble::Error reg = FromConnect(
      CallFailure(Code::kUnauthenticated, "gone", {Detail(registryv1::REASON_DEVICE_REVOKED)}));
  // The registry Error sits in the second branch of the join and one %w below it. The first branch
  // holds no registry Error, so the search must go on past it and then down through the wrapper.
  const cobble::Error wrapped = Join(cobble::Error::New("backoff: retries exhausted"),
                                     Errorf("here: dial %q: %w", "box", reg));
  EXPECT_EQ(CodeOf(wrapped), Code::kUnauthenticated);
  EXPECT_EQ(ReasonOf(wrapped), registryv1::REASON_DEVICE_REVOKED);
  EXPECT_EQ(ActionFor(wrapped), ActionReenroll);
  // Not retryable, since the reason's row says ActionReenroll.
  EXPECT_FALSE(IsRetryable(wrapped));

  // Without a registry Error the transport's own code is used.
  const cobble::Error raw = Errorf("x: %w", CallFailure(Code::kUnavailable, "down"));
  // FromConnect was not applied here, so ReasonOf gives REASON_UNSPECIFIED, which has no row. The
  // code found through the wrapper is unavailable, and that alone yields ActionRetry.
  EXPECT_EQ(CodeOf(raw), Code::kUnavailable);
  EXPECT_TRUE(IsRetryable(raw));
}

TEST(ReasonNameTest, NamesAndNumbers) {
  struct Case {
    int reason;
    const char* want;
  };
  // The numbers 4 and 99 have no name in the schema, the first lying between named values and the
  // second above them. A negative number keeps its sign in the result.
  const Case cases[] = {{0, "unspecified"}, {1, "token_expired"}, {32, "registry_draining"},
                        {90, "internal"},   {99, "reason_99"},    {4, "reason_4"},
                        {-3, "reason_-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ReasonName(static_cast<registryv1::Reason>(c.reason)), c.want);
  }
}

// An Error can also be filled in field by field. The default constructor leaves the cause as
// success, so Unwrap returns an empty list, while Message still builds the full text from Code,
// Reason and Msg.
TEST(ErrorTest, LocallyMadeErrorHasNoCause) {
  Error e;
  e.Code = Code::kNotFound;
  e.Reason = registryv1::REASON_THERE_UNKNOWN;
  e.Msg = "no there \"box\"";
  EXPECT_EQ(e.Message(), "registry: not_found (there_unknown): no there \"box\"");
  EXPECT_TRUE(e.Unwrap().empty());
}

}  // namespace
}  // namespace cobble::regclient

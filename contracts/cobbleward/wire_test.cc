// Wire behaviour of the cobbleward schemas: what decodes, what survives re-encoding, the JSON
// form of the admission calls, and the procedure paths against the compiled service
// descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cobbleward/plugin/v1/manifest.pb.h"
#include "cobbleward/plugin/v1/schema_options.pb.h"
#include "cobbleward/registry/v1/admin.pb.h"
#include "cobbleward/registry/v1/auth.pb.h"
#include "cobbleward/registry/v1/device.pb.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "cobbleward/registry/v1/ingest.pb.h"
#include "cobbleward/registry/v1/plugin.pb.h"
#include "cobbleward/registry/v1/team.pb.h"
#include "cobbleward/registry/v1/there_control.pb.h"
#include "cobbleward/relay/v1/admit.pb.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "cobbleward/there/v1/openurl.pb.h"
#include "contracts/cobbleward/procedures.h"

namespace cobble::contracts {
namespace {

namespace pb = google::protobuf;
namespace plugin = cobbleward::plugin::v1;
namespace registry = cobbleward::registry::v1;
namespace relay = cobbleward::relay::v1;
namespace there = cobbleward::there::v1;

// One row of the expected schema list. The path is compared with FileDescriptor::name(), which is
// the import path, and the package with FileDescriptor::package(), so both must be spelled as the
// .proto files have them.
struct SchemaFile {
  const char* path;
  const char* package;
};

// Kept by hand and separate from SchemaFiles(), so that the two can disagree. A new schema file
// needs a row here, or each test that goes through CheckedSchemaFiles() reports a mismatch. Row
// order is free, because the comparison is between sets.
constexpr SchemaFile kSchemaFiles[] = {
    {"cobbleward/registry/v1/errors.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/auth.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/device.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/plugin.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/there_control.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/team.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/admin.proto", "cobbleward.registry.v1"},
    {"cobbleward/registry/v1/ingest.proto", "cobbleward.registry.v1"},
    {"cobbleward/relay/v1/admit.proto", "cobbleward.relay.v1"},
    {"cobbleward/there/v1/admit.proto", "cobbleward.there.v1"},
    {"cobbleward/there/v1/openurl.proto", "cobbleward.there.v1"},
    {"cobbleward/plugin/v1/manifest.proto", "cobbleward.plugin.v1"},
    {"cobbleward/plugin/v1/schema_options.proto", "cobbleward.plugin.v1"},
};

// The library's list of schema files, checked against the files and packages the contract has.
std::vector<const pb::FileDescriptor*> CheckedSchemaFiles() {
  std::vector<const pb::FileDescriptor*> files(SchemaFiles().begin(), SchemaFiles().end());
  std::set<std::pair<std::string, std::string>> got, want;
  for (const pb::FileDescriptor* file : files) {
    // Path and package are stored as a pair, so a file with the right path but the wrong package
    // still shows up as a difference.
    got.emplace(file->name(), file->package());
    // The tests below count on proto3 behaviour: plain scalars at zero are left off the wire, and
    // enum fields keep numbers that have no name.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << file->name();
  }
  for (const SchemaFile& f : kSchemaFiles) want.emplace(f.path, f.package);
  EXPECT_EQ(got, want);
  // The sets hide repeats. If one of the 13 files were listed twice, got would still equal want,
  // but files would hold 14 pointers.
  EXPECT_EQ(files.size(), want.size());
  // The checks above are EXPECTs, so a mismatch marks the calling test as failed and the caller
  // still walks the list the library gave.
  return files;
}

// Calls fn on every message of the schema set, nested ones (map entries) included.
template <typename Fn>
void ForEachMessage(const pb::Descriptor* d, const Fn& fn) {
  // The parent is visited before its nested types. A map field needs no case of its own, because
  // protobuf declares its entry message as a nested type of the message that holds the map.
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), fn);
}

// Starts the recursion above at each file's top-level messages. Going through CheckedSchemaFiles()
// means a test using this overload also fails when the schema list is wrong, and cannot pass by
// visiting too few files.
template <typename Fn>
void ForEachMessage(const Fn& fn) {
  for (const pb::FileDescriptor* file : CheckedSchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) ForEachMessage(file->message_type(i), fn);
  }
}

// Raw wire writing, so that tests can produce what a newer or different peer might send.
void AppendVarint(std::string* out, uint64_t v) {
  // Base-128 varint: seven bits a byte, lowest group first, with the high bit set on all bytes but
  // the last. For 300, the loop writes 0xAC and leaves 2, then 0x02 is written after it. Zero
  // skips the loop and still yields one byte, 0x00.
  while (v >= 0x80) {
    // The cast keeps just the low eight bits, so v needs no mask before the continuation bit is
    // set.
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A tag is one varint with the wire type in its low three bits and the field number above them.
// Field 1000 with type 0 gives 8000, written as C0 3E. The field is widened to 64 bits before the
// shift.
void AppendTag(std::string* out, int field, int wire_type) {
  AppendVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type));
}

// Wire type 2 is tag, byte length, then the bytes. It serves strings, nested messages and map
// entries alike, so nested input is built by passing an already encoded message as bytes. Field 2
// with "box" becomes 12 03 62 6F 78.
void AppendBytes(std::string* out, int field, std::string_view bytes) {
  AppendTag(out, field, 2);
  AppendVarint(out, bytes.size());
  out->append(bytes);
}

// Wire type 0, used for integers and enums. Zero is written out too, unlike what the proto3
// serializer does for a plain scalar, which lets a test spell out a zero that has explicit
// presence.
void AppendVarintField(std::string* out, int field, uint64_t v) {
  AppendTag(out, field, 0);
  AppendVarint(out, v);
}

// ---------------------------------------------------------------------------------------------
// Procedure paths

TEST(Procedures, MatchTheCompiledServicesExactly) {
  // Paths are gathered from the descriptors here and from the constants further down, then
  // compared as sets. A schema method without a constant fails, and so does a constant whose
  // method was renamed or removed.
  std::set<std::string> from_descriptors;
  std::set<std::string> streaming;
  for (const pb::FileDescriptor* file : CheckedSchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        std::string path = "/" + service->full_name() + "/" + method->name();
        // insert() returns false in second for a repeat, which the set alone would swallow.
        EXPECT_TRUE(from_descriptors.insert(path).second) << path;
        // Each method takes and answers its own messages, in its service's package.
        std::string stem = file->package() + "." + method->name();
        EXPECT_EQ(method->input_type()->full_name(), stem + "Request");
        EXPECT_EQ(method->output_type()->full_name(), stem + "Response");
        // The suffix records the direction of streaming, client before server. A method streaming
        // both ways is stored as its path plus " client server", and the expected set at the end
        // has to use that same order.
        if (method->client_streaming() || method->server_streaming()) {
          streaming.insert(path + (method->client_streaming() ? " client" : "") +
                           (method->server_streaming() ? " server" : ""));
        }
      }
    }
  }

  std::set<std::string> from_constants;
  // Duplicates are caught at insertion for the same reason as above. The order of AllProcedures()
  // is not checked, since it ends up in a set.
  for (std::string_view p : AllProcedures()) {
    EXPECT_TRUE(from_constants.insert(std::string(p)).second) << "listed twice: " << p;
  }
  EXPECT_EQ(from_constants, from_descriptors);

  // Every method is unary except these two.
  EXPECT_EQ(streaming, (std::set<std::string>{
                           std::string(kDeviceServiceWatchTheres) + " server",
                           std::string(kThereControlServiceControl) + " client server",
                       }));
}

// ---------------------------------------------------------------------------------------------
// Decoding rules

TEST(Wire, UnknownFieldsAreSkippedAndKnownFieldsKept) {
  // The messages are filled with non-zero values on purpose: a plain scalar at zero would be
  // neither serialized nor listed by ListFields(), and the comparison below would say nothing
  // about it.
  registry::ConnectResponse connect;
  connect.set_address("tcABC");
  connect.set_there_node_key("nodekey:00");
  connect.set_relay_region(7);
  connect.set_rules_version(42);
  connect.set_connection_id("c-1");
  connect.add_services("ssh");
  connect.add_services("tcp:8080");
  connect.mutable_entry_expires_at()->set_seconds(1700000000);

  registry::ExchangeDeviceAssertionResponse token;
  token.set_access_token("tok");
  token.mutable_expires_at()->set_seconds(1700000000);

  registry::ErrorDetail detail;
  detail.set_reason(registry::REASON_THERE_OFFLINE);
  detail.mutable_retry_after()->set_seconds(5);
  detail.set_detail("busy");

  registry::RenewRelayCertResponse renew;
  renew.set_relay_cert_pem("-----BEGIN CERTIFICATE-----\n");

  relay::AdmitResponse admit;
  admit.set_admitted(true);

  struct Case {
    const char* name;
    const pb::Message* sent;
  };
  const Case cases[] = {{"connect", &connect},
                        {"token", &token},
                        {"error detail", &detail},
                        {"renew", &renew},
                        {"relay admit", &admit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string known = c.sent->SerializeAsString();
    // One unknown field of each wire type, before and after the known ones.
    std::string wire;
    // Numbers 1000 to 1003 have to stay undeclared in these five messages, or the parser would
    // treat the bytes as known data. The first field comes before the known bytes to show that
    // parsing carries on after skipping it.
    AppendVarintField(&wire, 1000, 123456789);
    wire += known;
    // Wire type 1 has no length prefix and takes exactly eight bytes. Type 5 below takes exactly
    // four. With any other count the parser would lose its place in the input.
    AppendTag(&wire, 1001, 1);
    wire.append(8, '\x11');
    AppendBytes(&wire, 1002, "from a newer peer");
    AppendTag(&wire, 1003, 5);
    wire.append(4, '\x22');

    // New() makes an empty message of the same concrete type as the one sent and hands over
    // ownership, so one loop can serve five generated classes.
    std::unique_ptr<pb::Message> got(c.sent->New());
    ASSERT_TRUE(got->ParseFromString(wire));

    std::vector<const pb::FieldDescriptor*> sent_fields, got_fields;
    c.sent->GetReflection()->ListFields(*c.sent, &sent_fields);
    got->GetReflection()->ListFields(*got, &got_fields);
    // ListFields() returns the set fields in field number order and leaves unknown ones out.
    // Comparing pointers works because both messages share one descriptor. This checks which
    // fields are set; the byte comparison below checks their values.
    EXPECT_EQ(got_fields, sent_fields);
    // Parsing keeps unknown fields and serializing writes them back, so they must be dropped
    // before the bytes can equal the known part alone.
    got->DiscardUnknownFields();
    EXPECT_EQ(got->SerializeAsString(), known);
  }
}

// Guards the difference between a time or duration that was not sent and one sent as zero. The
// getter alone cannot tell them apart, since it returns a default message for an absent field, so
// callers have to ask has_...() first.
TEST(Wire, AbsentMessageFieldsReadAsNoValue) {
  // Only the scalar fields are on the wire; the well-known types are absent.
  registry::ExchangeDeviceAssertionResponse token;
  ASSERT_TRUE(token.ParseFromString([] {
    std::string w;
    AppendBytes(&w, 1, "tok");
    return w;
  }()));
  EXPECT_EQ(token.access_token(), "tok");
  EXPECT_FALSE(token.has_expires_at());

  registry::ErrorDetail detail;
  ASSERT_TRUE(detail.ParseFromString([] {
    std::string w;
    AppendVarintField(&w, 1, registry::REASON_RATE_LIMITED);
    return w;
  }()));
  EXPECT_EQ(detail.reason(), registry::REASON_RATE_LIMITED);
  EXPECT_FALSE(detail.has_retry_after());
}

// Sends the number 99 through wire, reflection and JSON, and back, for five enum fields. A peer
// may use values this build has no name for, and they must not be turned into zero or lost on the
// way.
TEST(Wire, UnnamedEnumNumbersSurviveDecodeAndEncode) {
  struct Case {
    const char* name;
    const pb::Message* prototype;
    const char* field;
  };
  const Case cases[] = {
      {"reason", &registry::ErrorDetail::default_instance(), "reason"},
      {"device kind", &registry::MyDevice::default_instance(), "kind"},
      {"plugin phase", &registry::InstalledPlugin::default_instance(), "phase"},
      {"open status", &there::OpenResponse::default_instance(), "status"},
      {"target", &plugin::Manifest::default_instance(), "target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is found by name through reflection because the five messages have no common typed
    // accessor. The ASSERT stops the test before a null descriptor is used.
    const pb::FieldDescriptor* field = c.prototype->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // A precondition of the case: once a schema gives 99 a name, JSON prints that name instead of
    // the number, and another unused number has to be chosen here.
    ASSERT_EQ(field->enum_type()->FindValueByNumber(99), nullptr);

    std::string wire;
    AppendVarintField(&wire, field->number(), 99);
    std::unique_ptr<pb::Message> got(c.prototype->New());
    ASSERT_TRUE(got->ParseFromString(wire));
    // GetEnumValue() hands back the bare number, so it does not depend on the number having a
    // name.
    EXPECT_EQ(got->GetReflection()->GetEnumValue(*got, field), 99);
    EXPECT_EQ(got->SerializeAsString(), wire);

    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*got, &json).ok());
    // Named enum values are printed as strings in JSON, while an unnamed one falls back to its
    // number without quotes, such as {"reason":99}.
    EXPECT_EQ(json, "{\"" + field->json_name() + "\":99}");
    std::unique_ptr<pb::Message> back(c.prototype->New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(json, back.get()).ok());
    EXPECT_EQ(back->GetReflection()->GetEnumValue(*back, field), 99);
  }

  // The number-to-name table names exactly the listed numbers.
  EXPECT_EQ(registry::Reason_Name(registry::REASON_TOKEN_EXPIRED), "REASON_TOKEN_EXPIRED");
  // Reason_Name() answers an unnamed number with an empty string, not an error. Number 4 is a gap
  // within the numbering, so a caller printing a reason has to cope with an empty name even for
  // small numbers.
  EXPECT_EQ(registry::Reason_Name(99), "");
  EXPECT_EQ(registry::Reason_Name(4), "");
  registry::Reason parsed;
  ASSERT_TRUE(registry::Reason_Parse("REASON_RULES_VERSION_CONFLICT", &parsed));
  EXPECT_EQ(parsed, 60);
  EXPECT_FALSE(registry::Reason_Parse("REASON_NOPE", &parsed));
}

TEST(Wire, EnumerationsStartWithUnspecifiedAndCarryTheirPrefix) {
  // The lambda returns void, which ASSERT_GT requires. A failed ASSERT leaves just this call, so
  // the remaining enums are still checked.
  auto check = [](const pb::EnumDescriptor* e) {
    SCOPED_TRACE(e->full_name());
    std::string prefix;
    // Builds the value prefix from the type name: an underscore before each capital but the first,
    // then upper case. InputType gives INPUT_TYPE_. Capitals in a row are split one by one, so a
    // name like IDKind would need values starting with I_D_KIND_.
    for (size_t i = 0; i < e->name().size(); ++i) {
      char ch = e->name()[i];
      if (i > 0 && ch >= 'A' && ch <= 'Z') prefix += '_';
      prefix += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    }
    prefix += '_';
    ASSERT_GT(e->value_count(), 1);
    // Zero is what an enum field reads as when it was not sent, so that number is reserved for the
    // unspecified value.
    EXPECT_EQ(e->value(0)->number(), 0);
    EXPECT_EQ(e->value(0)->name(), prefix + "UNSPECIFIED");
    for (int i = 0; i < e->value_count(); ++i) {
      // rfind() with start position 0 can match only at the very beginning, which makes this a
      // starts-with test without scanning the whole name.
      EXPECT_EQ(e->value(i)->name().rfind(prefix, 0), 0u) << e->value(i)->name();
    }
  };
  // Counts top-level enums in the first loop and those declared inside messages in the second. The
  // total at the end shows that neither walk skipped any, and it has to be raised when a schema
  // gains an enum.
  int enums = 0;
  for (const pb::FileDescriptor* file : CheckedSchemaFiles()) {
    for (int i = 0; i < file->enum_type_count(); ++i, ++enums) check(file->enum_type(i));
  }
  ForEachMessage([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i, ++enums) check(d->enum_type(i));
  });
  EXPECT_EQ(enums, 17);
}

// Fixes the exact set of fields declared optional. Adding or dropping the keyword changes whether
// zero goes on the wire, so it must be a deliberate change here as well.
TEST(Wire, OnlyTheRuleBoundsHaveExplicitPresence) {
  std::set<std::string> optional_fields;
  ForEachMessage([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->has_optional_keyword()) optional_fields.insert(d->field(i)->full_name());
    }
  });
  EXPECT_EQ(optional_fields, (std::set<std::string>{"cobbleward.plugin.v1.FieldRules.minimum",
                                                    "cobbleward.plugin.v1.FieldRules.maximum"}));

  // A bound of 0 is sent and reads back as set; an unset bound stays unset. A plain scalar at 0
  // is not sent at all.
  plugin::FieldRules zero_bounds;
  // Setting an optional field marks it as present even when the value is zero. min_items has no
  // such mark, so setting it to 0 leaves no trace in the output.
  zero_bounds.set_minimum(0);
  zero_bounds.set_maximum(0);
  zero_bounds.set_min_items(0);
  std::string wire = zero_bounds.SerializeAsString();
  std::string want;
  // The expected bytes are 18 00 20 00: tag and zero for field 3, then for field 4. Nothing
  // follows for min_items.
  AppendVarintField(&want, 3, 0);
  AppendVarintField(&want, 4, 0);
  EXPECT_EQ(wire, want);

  plugin::FieldRules got;
  ASSERT_TRUE(got.ParseFromString(wire));
  EXPECT_TRUE(got.has_minimum());
  EXPECT_TRUE(got.has_maximum());
  EXPECT_EQ(got.minimum(), 0);

  // ParseFromString() clears the message first, so the bounds read before do not linger. Empty
  // input is a valid encoding of a message with nothing set.
  ASSERT_TRUE(got.ParseFromString(""));
  EXPECT_FALSE(got.has_minimum());
  EXPECT_FALSE(got.has_maximum());
}

TEST(Wire, OneofMembersAreExclusive) {
  struct Case {
    const char* message;
    const char* oneof;
    // Compared as a vector in declaration order, so reordering the members of a oneof in the
    // schema fails as much as adding one.
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"cobbleward.registry.v1.EnrollRequest", "credential", {"enroll_token", "enrollment_grant"}},
      {"cobbleward.registry.v1.WatchTheresResponse",
       "event",
       {"snapshot", "changed", "removed_there_id", "heartbeat"}},
      {"cobbleward.registry.v1.ConnectRequest", "there", {"there_id", "there_name"}},
      {"cobbleward.registry.v1.ControlRequest",
       "msg",
       {"hello", "heartbeat", "allowlist_ack", "snapshot_request", "plugin_status",
        "plugin_snapshot_request", "access_policy_ack"}},
      {"cobbleward.registry.v1.ControlResponse",
       "msg",
       {"welcome", "heartbeat", "allowlist_delta", "allowlist_snapshot", "drain", "plugin_delta",
        "plugin_snapshot", "access_policy"}},
      {"cobbleward.registry.v1.AccessGrant", "principal", {"user_id", "team_id"}},
  };
  // protoc wraps each optional scalar in a synthetic oneof. Counting just the real ones keeps
  // FieldRules.minimum and maximum out; with them the total would be eight instead of the six
  // listed. A new oneof without a case fails here.
  int real_oneofs = 0;
  ForEachMessage([&](const pb::Descriptor* d) { real_oneofs += d->real_oneof_decl_count(); });
  EXPECT_EQ(real_oneofs, static_cast<int>(std::size(cases)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The lookup needs the generated files to be linked in, which the SchemaFiles() call behind
    // ForEachMessage() ensures. A misspelled name gives null and stops at the ASSERT.
    const pb::Descriptor* d =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const pb::OneofDescriptor* oneof = d->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    std::vector<std::string> members;
    for (int i = 0; i < oneof->field_count(); ++i) members.push_back(oneof->field(i)->name());
    EXPECT_EQ(members, c.members);
  }

  // Setting a member clears the other, and only one goes on the wire.
  registry::ConnectRequest req;
  // The order of the two setters matters: the second call switches the oneof to there_name and
  // discards the id.
  req.set_there_id("t-1");
  req.set_there_name("box");
  EXPECT_FALSE(req.has_there_id());
  std::string want;
  AppendBytes(&want, 2, "box");
  EXPECT_EQ(req.SerializeAsString(), want);

  // A peer that sends two members anyway: the last one on the wire is the one kept.
  registry::AccessGrant grant;
  std::string wire;
  AppendBytes(&wire, 1, "user-1");
  AppendBytes(&wire, 2, "team-1");
  ASSERT_TRUE(grant.ParseFromString(wire));
  EXPECT_EQ(grant.principal_case(), registry::AccessGrant::kTeamId);
  EXPECT_EQ(grant.team_id(), "team-1");
  EXPECT_EQ(grant.user_id(), "");

  // An empty message parses without error and leaves the oneof unset, so a successful parse does
  // not mean that a member is there. Code that switches on msg_case() has to handle MSG_NOT_SET.
  registry::ControlRequest none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.msg_case(), registry::ControlRequest::MSG_NOT_SET);
}

TEST(Wire, MapEntriesWithRepeatedKeysKeepTheLastValue) {
  // On the wire a map is a repeated nested message, with the key as field 1 and the value as field
  // 2. Nothing in that encoding prevents the same key from coming twice.
  auto entry = [](std::string_view key, std::string_view value) {
    std::string e;
    AppendBytes(&e, 1, key);
    AppendBytes(&e, 2, value);
    return e;
  };

  registry::Event event;
  std::string wire;
  // Three entries with two distinct keys: "there" comes first and last, so "other" must win while
  // "port" in between stays untouched, for a size of 2.
  AppendBytes(&wire, 4, entry("there", "box"));
  AppendBytes(&wire, 4, entry("port", "22"));
  AppendBytes(&wire, 4, entry("there", "other"));
  ASSERT_TRUE(event.ParseFromString(wire));
  EXPECT_EQ(event.attributes_size(), 2);
  EXPECT_EQ(event.attributes().at("there"), "other");
  EXPECT_EQ(event.attributes().at("port"), "22");

  // The same for a map whose values are messages: the later entry replaces, never merges.
  auto input = [](int type, std::string_view description) {
    std::string in;
    if (type != 0) AppendVarintField(&in, 1, type);
    if (!description.empty()) AppendBytes(&in, 3, description);
    return in;
  };
  plugin::Manifest manifest;
  wire.clear();
  // The first entry has a type and a description, the second just a type. If values were merged,
  // "first" would survive next to the number type; an empty description afterwards shows that the
  // whole value was replaced. The temporary strings behind the string_views live until each
  // statement ends.
  AppendBytes(&wire, 7, entry("web_port", input(plugin::INPUT_TYPE_STRING, "first")));
  AppendBytes(&wire, 7, entry("web_port", input(plugin::INPUT_TYPE_NUMBER, "")));
  ASSERT_TRUE(manifest.ParseFromString(wire));
  ASSERT_EQ(manifest.inputs_size(), 1);
  EXPECT_EQ(manifest.inputs().at("web_port").type(), plugin::INPUT_TYPE_NUMBER);
  EXPECT_EQ(manifest.inputs().at("web_port").description(), "");
}

// ---------------------------------------------------------------------------------------------
// JSON form of the admission calls, for both the relay and the there package.

// The options the admission transport decodes with: unknown keys are ignored.
pb::util::JsonParseOptions AdmissionParseOptions() {
  pb::util::JsonParseOptions o;
  // By default the JSON parser treats an unknown key as an error, so a field added by a newer peer
  // would make the whole admission body unreadable.
  o.ignore_unknown_fields = true;
  return o;
}

// Packs a request and a response type into one, because a typed test takes a single type
// parameter. It is used just for its two aliases.
template <typename Req, typename Resp>
struct Admission {
  using Request = Req;
  using Response = Resp;
};

// The fixture holds no state; it exists because TYPED_TEST needs a class template to instantiate
// for each package.
template <typename T>
class AdmissionJsonTest : public ::testing::Test {};

using AdmissionPackages = ::testing::Types<Admission<relay::AdmitRequest, relay::AdmitResponse>,
                                           Admission<there::AdmitRequest, there::AdmitResponse>>;
// Each TYPED_TEST below runs once for the relay and once for the there package. The bodies use the
// same accessors for both, so the two schemas have to keep their admission field names alike.
TYPED_TEST_SUITE(AdmissionJsonTest, AdmissionPackages);

TYPED_TEST(AdmissionJsonTest, EncodesCamelCaseAndLeavesOutZeroValues) {
  typename TypeParam::Request req;
  req.set_cert_pem("-----BEGIN CERTIFICATE-----\nMIIB\n");
  typename TypeParam::Response admitted;
  admitted.set_admitted(true);
  admitted.mutable_until()->set_seconds(1700000000);
  // Half a second is printed as .500, since the JSON form of a timestamp has 0, 3, 6 or 9
  // fractional digits.
  admitted.mutable_until()->set_nanos(500000000);
  typename TypeParam::Response refused;
  // admitted stays false and is therefore left out of the JSON. A refusal carries just its reason,
  // and a reader must take a body without the admitted key as a refusal.
  refused.set_reason("not on the allowlist");
  typename TypeParam::Response empty;

  struct Case {
    const char* name;
    const pb::Message* msg;
    const char* want;
  };
  // Within the raw strings, \n is a backslash and an n, the JSON escape that the encoder produces
  // for the real newline in the certificate text.
  const Case cases[] = {
      {"request", &req, R"({"certPem":"-----BEGIN CERTIFICATE-----\nMIIB\n"})"},
      {"admitted", &admitted, R"({"admitted":true,"until":"2023-11-14T22:13:20.500Z"})"},
      {"refused", &refused, R"({"reason":"not on the allowlist"})"},
      {"empty", &empty, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*c.msg, &json).ok());
    EXPECT_EQ(json, c.want);
  }
}

TYPED_TEST(AdmissionJsonTest, DecodesJsonAndSchemaNamesAndRejectsAnEmptyBody) {
  struct Case {
    const char* name;
    const char* body;
    // Tells whether the body parses at all. When it is false the loop skips the later columns, so
    // their values in those rows mean nothing.
    bool ok;
    bool admitted;
    const char* reason;
    bool has_until;
  };
  const Case cases[] = {
      {"empty object is a refusal with no words", "{}", true, false, "", false},
      {"admitted without until", R"({"admitted":true})", true, true, "", false},
      {"admitted with until", R"({"admitted":true,"until":"2023-11-14T22:13:20Z"})", true, true, "",
       true},
      {"refusal keeps until", R"({"admitted":false,"reason":"no","until":"2023-11-14T22:13:20Z"})",
       true, false, "no", true},
      {"unknown keys ignored", R"({"admitted":true,"extra":{"a":[1,2]},"future":"x"})", true, true,
       "", false},
      {"empty body", "", false, false, "", false},
      {"blank body", " \n", false, false, "", false},
      {"not an object", "[]", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typename TypeParam::Response resp;
    // An empty or blank body is a parse error, whereas "{}" parses as a refusal. Callers can thus
    // tell a peer that said no from one that sent nothing, provided they look at the status before
    // the message.
    EXPECT_EQ(pb::util::JsonStringToMessage(c.body, &resp, AdmissionParseOptions()).ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(resp.admitted(), c.admitted);
    EXPECT_EQ(resp.reason(), c.reason);
    EXPECT_EQ(resp.has_until(), c.has_until);
    if (c.has_until) {
      // The rows with a time all use 2023-11-14T22:13:20Z, which is this number of Unix seconds.
      EXPECT_EQ(resp.until().seconds(), 1700000000);
    }
  }

  // The JSON parser takes both the camelCase name and the name written in the schema, although the
  // encoder above writes just the first.
  for (const char* body : {R"({"certPem":"PEM"})", R"({"cert_pem":"PEM"})"}) {
    SCOPED_TRACE(body);
    typename TypeParam::Request req;
    ASSERT_TRUE(pb::util::JsonStringToMessage(body, &req, AdmissionParseOptions()).ok());
    EXPECT_EQ(req.cert_pem(), "PEM");
  }
}

TEST(AdmissionJson, RevocationListUsesTextFormsForTimeInt64AndBytes) {
  relay::RevocationList list;
  // This is 2^53 + 1; read through a double it would become 9007199254740992. The JSON form
  // therefore carries 64-bit integers as strings, and the round trip below would expose a lost
  // last digit.
  list.set_seq(9007199254740993);  // beyond a double's exact integers
  list.mutable_issued_at()->set_seconds(1700000000);
  list.add_revocations()->set_node_key("nodekey:ab");
  list.set_kid("k1");
  // The length is given because the first byte is zero, at which a plain C string would end. The
  // bytes 00 FF 10 split into the six-bit groups 0, 15, 60 and 16, which is AP8Q in base64.
  list.set_signature(std::string("\x00\xff\x10", 3));
  const char* want = R"({"seq":"9007199254740993","issuedAt":"2023-11-14T22:13:20Z",)"
                     R"("revocations":[{"nodeKey":"nodekey:ab"}],"kid":"k1","signature":"AP8Q"})";

  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(list, &json).ok());
  EXPECT_EQ(json, want);

  relay::RevocationList back;
  // Uses schema names where the encoder writes camelCase, and omits kid, so it covers the other
  // accepted spelling along with the text forms of the values.
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"seq":"9007199254740993","issued_at":"2023-11-14T22:13:20Z",)"
                  R"("revocations":[{"node_key":"nodekey:ab"}],"signature":"AP8Q"})",
                  &back, AdmissionParseOptions())
                  .ok());
  EXPECT_EQ(back.seq(), 9007199254740993);
  EXPECT_EQ(back.issued_at().seconds(), 1700000000);
  ASSERT_EQ(back.revocations_size(), 1);
  EXPECT_EQ(back.revocations(0).node_key(), "nodekey:ab");
  EXPECT_EQ(back.signature(), std::string("\x00\xff\x10", 3));
}

// ---------------------------------------------------------------------------------------------
// The manifest's validation options

const plugin::FieldRules& RulesOf(const pb::Descriptor* d, const char* field) {
  const pb::FieldDescriptor* f = d->FindFieldByName(field);
  if (f == nullptr) {
    ADD_FAILURE() << "no field " << field << " in " << d->full_name();
    return plugin::FieldRules::default_instance();
  }
  return f->options().GetExtension(plugin::rules);
}

TEST(ManifestRules, PatternsAcceptAndRejectTheRightTexts) {
  struct Case {
    const char* name;
    const pb::Descriptor* message;
    const char* field;
    // Picks the pattern for the keys of a map field instead of the ordinary one. The inputs rows
    // use it, as the text there is an input's name.
    bool key_pattern;
    std::string text;
    bool valid;
  };
  const pb::Descriptor* manifest = plugin::Manifest::descriptor();
  const pb::Descriptor* app = plugin::App::descriptor();
  const Case cases[] = {
      {"name my-plugin", manifest, "name", false, "my-plugin", true},
      {"name 63 chars", manifest, "name", false, std::string(63, 'a'), true},
      {"name 64 chars", manifest, "name", false, std::string(64, 'a'), false},
      {"name leading dash", manifest, "name", false, "-abc", false},
      {"name trailing dash", manifest, "name", false, "abc-", false},
      {"name upper case", manifest, "name", false, "ABC", false},
      {"namespace single char", manifest, "namespace", false, "a", true},
      {"slug", app, "slug", false, "web-ui", true},
      {"version pre-release and build", manifest, "version", false, "1.2.0-rc.1+build.5", true},
      {"version leading v", manifest, "version", false, "v1.2.0", false},
      {"version leading zero", manifest, "version", false, "01.2.0", false},
      {"version two parts", manifest, "version", false, "1.2", false},
      {"version other separators", manifest, "version", false, "1a2b0", false},
      {"memory 512Mi", plugin::Resources::descriptor(), "memory", false, "512Mi", true},
      {"memory 1G", plugin::Resources::descriptor(), "memory", false, "1G", true},
      {"memory 0Mi", plugin::Resources::descriptor(), "memory", false, "0Mi", false},
      {"memory 1.5Gi", plugin::Resources::descriptor(), "memory", false, "1.5Gi", false},
      {"memory 512mi", plugin::Resources::descriptor(), "memory", false, "512mi", false},
      {"permission theres:*", manifest, "permissions", false, "theres:*", true},
      {"permission theres:box", manifest, "permissions", false, "theres:box", true},
      {"permission dial:22", manifest, "permissions", false, "dial:22", true},
      {"permission ssh", manifest, "permissions", false, "ssh", true},
      {"permission dial:0", manifest, "permissions", false, "dial:0", false},
      {"permission theres: alone", manifest, "permissions", false, "theres:", false},
      {"permission sshd", manifest, "permissions", false, "sshd", false},
      {"input key", manifest, "inputs", true, "web_port", true},
      {"input key leading digit", manifest, "inputs", true, "1port", false},
      {"script path", plugin::Scripts::descriptor(), "start", false, "bin/start.sh", true},
      {"script absolute", plugin::Scripts::descriptor(), "install", false, "/bin/sh", false},
      {"script parent", plugin::Scripts::descriptor(), "install", false, "../x", false},
      {"icon", app, "icon", false, "icon.png", true},
      {"app path", app, "path", false, "/ui/${inputs.base}", true},
      {"app path relative", app, "path", false, "ui", false},
      {"app path with space", app, "path", false, "/a b", false},
      {"command item", app, "command", false, " ls ", true},
      {"command blank item", app, "command", false, " \t", false},
      {"health path", plugin::Healthcheck::descriptor(), "path", false, "/healthz", true},
      {"interval 500ms", plugin::Healthcheck::descriptor(), "interval", false, "500ms", true},
      {"interval 1m30s", plugin::Healthcheck::descriptor(), "interval", false, "1m30s", true},
      {"interval bare number", plugin::Healthcheck::descriptor(), "interval", false, "5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plugin::FieldRules& rules = RulesOf(c.message, c.field);
    const std::string& pattern = c.key_pattern ? rules.key_pattern() : rules.pattern();
    // An empty expression matches any text, so without this check a field that lost its pattern
    // would still pass its accepting rows.
    ASSERT_FALSE(pattern.empty());
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    // PartialMatch() looks for the pattern anywhere in the text, so a pattern meant for the whole
    // text must bring its own anchors. Unanchored, a 63-character limit would accept 64 characters
    // by matching a part of them.
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.valid);
  }
}

TEST(ManifestRules, BoundsConditionalsAndManifestNames) {
  // Extension numbers identify the options inside encoded descriptors. Changing one would make
  // options written under the old number unreadable under the new one.
  EXPECT_EQ(plugin::rules.number(), 50340);
  EXPECT_EQ(plugin::message_rules.number(), 50341);
  EXPECT_EQ(plugin::yaml_value.number(), 50342);

  const plugin::FieldRules& port = RulesOf(plugin::App::descriptor(), "port");
  EXPECT_EQ(port.interpolation(), plugin::INTERPOLATION_NUMBER);
  // Presence is checked before the values because an unset bound reads as 0, which could pass for
  // a real limit.
  ASSERT_TRUE(port.has_minimum() && port.has_maximum());
  EXPECT_EQ(port.minimum(), 1);
  EXPECT_EQ(port.maximum(), 65535);
  const plugin::FieldRules& threshold = RulesOf(plugin::Healthcheck::descriptor(), "threshold");
  EXPECT_EQ(threshold.minimum(), 1);
  EXPECT_EQ(threshold.maximum(), 100);
  // RulesOf() reports a failure for an unknown field, so a pass here means that order exists and
  // has no lower bound.
  EXPECT_FALSE(RulesOf(plugin::App::descriptor(), "order").has_minimum());

  const plugin::MessageRules& app =
      plugin::App::descriptor()->options().GetExtension(plugin::message_rules);
  // The size is asserted before indexing, as an index beyond the end is not a recoverable error.
  // The conditionals are read by position, so their order in the schema is part of what this test
  // fixes.
  ASSERT_EQ(app.conditionals_size(), 2);
  EXPECT_EQ(app.conditionals(1).field(), "kind");
  EXPECT_EQ(app.conditionals(1).equals(), "terminal");
  // Copied into a vector so that one comparison covers length, order and content.
  EXPECT_EQ(std::vector<std::string>(app.conditionals(1).forbidden().begin(),
                                     app.conditionals(1).forbidden().end()),
            (std::vector<std::string>{"port", "path", "healthcheck"}));
  const plugin::MessageRules& input =
      plugin::Input::descriptor()->options().GetExtension(plugin::message_rules);
  ASSERT_EQ(input.conditionals_size(), 3);
  EXPECT_EQ(input.conditionals(2).equals(), "bool");
  ASSERT_EQ(input.conditionals(2).types_size(), 1);
  EXPECT_EQ(input.conditionals(2).types(0).field(), "default");

  struct Case {
    const pb::EnumValueDescriptor* value;
    const char* yaml;
  };
  // The values are looked up by number, so renaming an enumerator does not disturb these rows,
  // while renumbering one does.
  const Case cases[] = {
      {plugin::Platform_descriptor()->FindValueByNumber(1), "linux/amd64"},
      {plugin::Platform_descriptor()->FindValueByNumber(2), "linux/arm64"},
      {plugin::Platform_descriptor()->FindValueByNumber(3), "darwin/arm64"},
      {plugin::InputType_descriptor()->FindValueByNumber(3), "bool"},
      {plugin::InputType_descriptor()->FindValueByNumber(1), ""},
      {plugin::Target_descriptor()->FindValueByNumber(1), ""},
      {plugin::AppKind_descriptor()->FindValueByNumber(2), ""},
  };
  for (const Case& c : cases) {
    // FindValueByNumber() returns null for an unused number, so this has to come before the trace
    // line, which reads the value's name.
    ASSERT_NE(c.value, nullptr);
    SCOPED_TRACE(c.value->name());
    EXPECT_EQ(c.value->options().GetExtension(plugin::yaml_value), c.yaml);
  }
}

}  // namespace
}  // namespace cobble::contracts

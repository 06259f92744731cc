/*
 * Checks the carried schema by breaking a valid manifest in one place at a time and comparing the
 * complete list of English texts that results. Changed applies a Case to a fresh copy of
 * kValidManifest, RunCases validates the copy with the shared schema from Compiled, and Texts
 * flattens the violations. Because whole lists are compared, an extra, missing or reordered
 * violation fails a case too. The remaining tests combine several faults, inspect the schema
 * document itself, and compile small schemas to see how references resolve.
 */
#include "contracts/lib/pluginmanifest/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobble::pluginmanifest {
namespace {

using nlohmann::json;

// The cases address this text by position, so reordering an array changes what they test. App 0 is
// a web app with the optional keys filled in, app 1 a web app with little beyond a port, and app 2
// a terminal app with a command. Likewise token is the input without a default, and permissions 4
// and 5 are "ssh" and "apps".
const char kValidManifest[] = R"({
  "name": "web-tools",
  "namespace": "acme",
  "version": "1.2.0-rc.1+build.5",
  "description": "Tools for the box.",
  "target": "there",
  "platforms": ["linux/amd64", "darwin/arm64"],
  "inputs": {
    "web_port": {"type": "number", "default": 8080, "description": "The UI's port."},
    "title": {"type": "string", "default": "Tools"},
    "debug": {"type": "bool", "default": false},
    "token": {"type": "string"}
  },
  "scripts": {"install": "scripts/install.sh", "start": "start.sh"},
  "resources": {"memory": "512Mi"},
  "apps": [
    {"slug": "ui", "kind": "web", "display_name": "Web UI", "icon": "icons/ui.png", "order": 1,
     "group": "Main", "port": "${inputs.web_port}", "path": "/ui/${inputs.title}",
     "healthcheck": {"path": "/healthz", "interval": "1m30s", "threshold": 3}},
    {"slug": "api", "kind": "web", "display_name": "API", "port": 8080},
    {"slug": "shell", "kind": "terminal", "display_name": "Shell",
     "command": ["bash", "-lc", "echo ${inputs.title}"]}
  ],
  "permissions": ["theres:*", "theres:box", "dial:22", "forward:8080", "ssh", "apps"]
})";

// Keeps the order of the violations, so comparing the result also checks the order in which they
// are reported.
std::vector<std::string> Texts(const std::vector<Violation>& violations) {
  std::vector<std::string> out;
  for (const Violation& v : violations) out.push_back(v.Text());
  return out;
}

const Schema& Compiled() {
  Result<const Schema*> schema = CompiledSchema();
  // The streamed part runs only when the expectation fails, so err() is not called on a successful
  // result.
  EXPECT_TRUE(schema.ok()) << schema.err().Text();
  // ASSERT_TRUE can only be used in a function returning void, and without a schema there is
  // nothing to return a reference to, so the whole test program stops here.
  if (!schema.ok()) std::abort();
  return **schema;
}

TEST(ManifestSchemaTest, AcceptsValidManifest) {
  Result<std::vector<Violation>> got = Compiled().Validate(json::parse(kValidManifest));
  // ok() says only that the validator ran to its end; whether the manifest is valid shows in the
  // list being empty.
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{});

  // These four keys alone must be enough, which shows that every other top-level key is optional.
  // One-letter names are the shortest labels allowed.
  json minimal = {{"name", "a"}, {"namespace", "b"}, {"version", "0.0.0"}, {"target", "client"}};
  got = Compiled().Validate(minimal);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Texts(*got), std::vector<std::string>{});
}

// Each case changes the valid manifest at `pointer`: sets it to the JSON `value`, or removes
// it when `value` is null, and expects exactly `want`.
struct Case {
  const char* name;
  const char* pointer;
  // This is JSON text, so a string needs its own quotes: R"("7")" is a string and "7" a number. A
  // null pointer means removal, which differs from the text "null".
  const char* value;
  std::vector<std::string> want;
};

json Changed(const Case& c) {
  // Parsed anew for each case so that no change leaks into the next one.
  json doc = json::parse(kValidManifest);
  json::json_pointer ptr(c.pointer);
  if (c.value == nullptr) {
    // A value is erased through its parent: for "/apps/1/port" the parent is "/apps/1" and back()
    // is "port". Erasing by a text key works on objects only, so a case cannot remove an array
    // item this way; the library would throw.
    doc.at(ptr.parent_pointer()).erase(ptr.back());
  } else {
    // operator[] creates a key that is not there yet, which the unknown-key cases such as
    // "/author" rely on; at() would throw for them. An existing place such as "/platforms/1" is
    // overwritten.
    doc[ptr] = json::parse(c.value);
  }
  return doc;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Violation>> got = Compiled().Validate(Changed(c));
    // A failed ASSERT leaves RunCases and skips the remaining cases, whereas a mismatch in the
    // next line lets them go on.
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(Texts(*got), c.want);
  }
}

// A bad value is reported at its own place, but a missing or unknown key at the object that should
// or does hold it, hence "at /" for "/name" removed. An empty name breaks both the length rule and
// the pattern, and both are expected. Setting permission 5 to "ssh" repeats item 4, so the array
// is named together with both indexes.
TEST(ManifestSchemaTest, ReportsBrokenTopLevelRules) {
  // One character over the limit of 63 for a label; below, 1025 is one over the 1024 allowed for a
  // description.
  const std::string long_label(64, 'a');
  const std::string long_text = "\"" + std::string(1025, 'x') + "\"";
  // Case keeps bare pointers, and some point into strings built inside this call. Such temporaries
  // live until the full expression ends, so they last while RunCases works. Storing the list in a
  // variable first would leave those pointers dangling.
  RunCases({
      {"name missing", "/name", nullptr, {"at /: missing required key \"name\""}},
      {"name empty",
       "/name",
       R"("")",
       {"at /name: must not be empty", "at /name: \"\" does not match the required pattern"}},
      {"name leading dash",
       "/name",
       R"("-abc")",
       {"at /name: \"-abc\" does not match the required pattern"}},
      {"name trailing dash",
       "/name",
       R"("abc-")",
       {"at /name: \"abc-\" does not match the required pattern"}},
      {"name upper case",
       "/name",
       R"("ABC")",
       {"at /name: \"ABC\" does not match the required pattern"}},
      {"name of 64",
       "/name",
       ("\"" + long_label + "\"").c_str(),
       {"at /name: \"" + long_label + "\" does not match the required pattern"}},
      {"namespace a number", "/namespace", "7", {"at /namespace: wrong type: got number"}},
      {"version with v",
       "/version",
       R"("v1.2.0")",
       {"at /version: \"v1.2.0\" does not match the required pattern"}},
      {"version with leading zero",
       "/version",
       R"("01.2.0")",
       {"at /version: \"01.2.0\" does not match the required pattern"}},
      {"version missing", "/version", nullptr, {"at /: missing required key \"version\""}},
      {"description too long",
       "/description",
       long_text.c_str(),
       {"at /description: must be at most 1024 characters long"}},
      {"target unknown",
       "/target",
       R"("server")",
       {"at /target: \"server\" is not one of the allowed values"}},
      {"target missing", "/target", nullptr, {"at /: missing required key \"target\""}},
      {"unknown key", "/author", R"("me")", {"at /: key \"author\" is not allowed"}},
      {"platform repeated",
       "/platforms",
       R"(["linux/arm64", "linux/arm64"])",
       {"at /platforms: items 0 and 1 are the same"}},
      {"platform unknown",
       "/platforms/1",
       R"("windows/amd64")",
       {"at /platforms/1: \"windows/amd64\" is not one of the allowed values"}},
      {"permission dial 0",
       "/permissions/2",
       R"("dial:0")",
       {"at /permissions/2: \"dial:0\" does not match the required pattern"}},
      {"permission theres alone",
       "/permissions/0",
       R"("theres:")",
       {"at /permissions/0: \"theres:\" does not match the required pattern"}},
      {"permission repeated",
       "/permissions/5",
       R"("ssh")",
       {"at /permissions: items 4 and 5 are the same"}},
      {"memory zero",
       "/resources/memory",
       R"("0Mi")",
       {"at /resources/memory: \"0Mi\" does not match the required pattern"}},
      {"memory fraction",
       "/resources/memory",
       R"("1.5Gi")",
       {"at /resources/memory: \"1.5Gi\" does not match the required pattern"}},
      {"memory lower-case suffix",
       "/resources/memory",
       R"("512mi")",
       {"at /resources/memory: \"512mi\" does not match the required pattern"}},
      {"script outside the folder",
       "/scripts/install",
       R"("../install.sh")",
       {"at /scripts/install: \"../install.sh\" does not match the required pattern"}},
      {"unknown script",
       "/scripts/stop",
       R"("stop.sh")",
       {"at /scripts: key \"stop\" is not allowed"}},
  });
}

// The type that a default must have follows from the input's own "type": 8080 suits web_port, but
// "8080" is a string and fails, and 1 is not taken for a bool. token has no default, so removing
// or changing its type yields one violation rather than a second one about the default. A bad
// input name is reported at /inputs without naming the key.
TEST(ManifestSchemaTest, ReportsBrokenInputRules) {
  RunCases({
      {"name not an input name",
       "/inputs/Web-Port",
       R"({"type": "number"})",
       {"at /inputs: has a key that does not match the required pattern"}},
      {"type missing",
       "/inputs/token/type",
       nullptr,
       {"at /inputs/token: missing required key \"type\""}},
      {"type unknown",
       "/inputs/token/type",
       R"("secret")",
       {"at /inputs/token/type: \"secret\" is not one of the allowed values"}},
      {"number with text default",
       "/inputs/web_port/default",
       R"("8080")",
       {"at /inputs/web_port/default: wrong type: got string"}},
      {"string with number default",
       "/inputs/title/default",
       "3",
       {"at /inputs/title/default: wrong type: got number"}},
      {"bool with number default",
       "/inputs/debug/default",
       "1",
       {"at /inputs/debug/default: wrong type: got number"}},
      {"description too long",
       "/inputs/token/description",
       ("\"" + std::string(1025, 'd') + "\"").c_str(),
       {"at /inputs/token/description: must be at most 1024 characters long"}},
  });
}

// A port is either a number from 1 to 65535 or a text that is exactly one input reference. That is
// why "8080" fails on the pattern while true fails on the type. The kind decides which keys an app
// needs: a web app a port, a terminal app a command, and each rejects keys of the other. With the
// kind missing or unknown, only that is expected, with no violation from either kind's rules
// added.
TEST(ManifestSchemaTest, ReportsBrokenAppRules) {
  // In the blank-word case the raw string holds the JSON escape \t, which decodes to a real tab;
  // the expected text shows it escaped again. The displayName case adds a key and leaves
  // display_name in place, so no missing-key violation joins the unknown one.
  RunCases({
      {"port as number text",
       "/apps/1/port",
       R"("8080")",
       {"at /apps/1/port: \"8080\" does not match the required pattern"}},
      {"port reference inside text",
       "/apps/1/port",
       R"(":${inputs.web_port}")",
       {"at /apps/1/port: \":${inputs.web_port}\" does not match the required pattern"}},
      {"port zero", "/apps/1/port", "0", {"at /apps/1/port: must be at least 1"}},
      {"port too large", "/apps/1/port", "65536", {"at /apps/1/port: must be at most 65535"}},
      {"port a boolean", "/apps/1/port", "true", {"at /apps/1/port: wrong type: got boolean"}},
      {"web app without port",
       "/apps/1/port",
       nullptr,
       {"at /apps/1: missing required key \"port\""}},
      {"web app with command",
       "/apps/1/command",
       R"(["serve"])",
       {"at /apps/1/command: is not allowed here"}},
      {"terminal app with port", "/apps/2/port", "22", {"at /apps/2/port: is not allowed here"}},
      {"terminal app with path",
       "/apps/2/path",
       R"("/")",
       {"at /apps/2/path: is not allowed here"}},
      {"terminal app with health check",
       "/apps/2/healthcheck",
       R"({"path": "/"})",
       {"at /apps/2/healthcheck: is not allowed here"}},
      {"terminal app without command",
       "/apps/2/command",
       nullptr,
       {"at /apps/2: missing required key \"command\""}},
      {"command empty", "/apps/2/command", "[]", {"at /apps/2/command: must have at least 1 item"}},
      {"command word blank",
       "/apps/2/command/1",
       R"(" \t")",
       {"at /apps/2/command/1: \" \\t\" does not match the required pattern"}},
      {"slug upper case",
       "/apps/0/slug",
       R"("UI")",
       {"at /apps/0/slug: \"UI\" does not match the required pattern"}},
      {"kind missing", "/apps/1/kind", nullptr, {"at /apps/1: missing required key \"kind\""}},
      {"kind unknown",
       "/apps/1/kind",
       R"("desktop")",
       {"at /apps/1/kind: \"desktop\" is not one of the allowed values"}},
      {"display name missing",
       "/apps/0/display_name",
       nullptr,
       {"at /apps/0: missing required key \"display_name\""}},
      {"display name too long",
       "/apps/0/display_name",
       ("\"" + std::string(65, 'n') + "\"").c_str(),
       {"at /apps/0/display_name: must be at most 64 characters long"}},
      {"group too long",
       "/apps/0/group",
       ("\"" + std::string(65, 'g') + "\"").c_str(),
       {"at /apps/0/group: must be at most 64 characters long"}},
      {"icon absolute",
       "/apps/0/icon",
       R"("/ui.png")",
       {"at /apps/0/icon: \"/ui.png\" does not match the required pattern"}},
      {"order with fraction",
       "/apps/0/order",
       "1.5",
       {"at /apps/0/order: wrong type: got non-integer number"}},
      {"path without slash",
       "/apps/0/path",
       R"("ui")",
       {"at /apps/0/path: \"ui\" does not match the required pattern"}},
      {"path with space",
       "/apps/0/path",
       R"("/a b")",
       {"at /apps/0/path: \"/a b\" does not match the required pattern"}},
      {"camel-case key",
       "/apps/0/displayName",
       R"("UI")",
       {"at /apps/0: key \"displayName\" is not allowed"}},
      {"health check without path",
       "/apps/0/healthcheck/path",
       nullptr,
       {"at /apps/0/healthcheck: missing required key \"path\""}},
      {"interval without unit",
       "/apps/0/healthcheck/interval",
       R"("5")",
       {"at /apps/0/healthcheck/interval: \"5\" does not match the required pattern"}},
      {"threshold zero",
       "/apps/0/healthcheck/threshold",
       "0",
       {"at /apps/0/healthcheck/threshold: must be at least 1"}},
      {"threshold too large",
       "/apps/0/healthcheck/threshold",
       "101",
       {"at /apps/0/healthcheck/threshold: must be at most 100"}},
  });
}

TEST(ManifestSchemaTest, ReportsEveryViolationOnce) {
  json doc = json::parse(kValidManifest);
  doc.erase("name");
  doc["apps"][1]["port"] = 0;
  // 22 lies within the port range, so the only thing wrong with it is that a terminal app has a
  // port at all.
  doc["apps"][2]["port"] = 22;
  Result<std::vector<Violation>> got = Compiled().Validate(doc);
  ASSERT_TRUE(got.ok());
  // Exactly three lines are expected: the failures of the apps that contain the bad ports must not
  // show up as violations of their own. The missing name comes last although it concerns the root,
  // because the order is the one in which the validator found the faults.
  EXPECT_EQ(Printer::Join(*got),
            "at /apps/1/port: must be at least 1\n"
            "at /apps/2/port: is not allowed here\n"
            "at /: missing required key \"name\"");
}

TEST(ManifestSchemaTest, CarriedDocumentDescribesEveryKey) {
  json doc = json::parse(SchemaDocument());
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(doc["$id"], std::string(kSchemaID));
  EXPECT_NE(doc["title"].get<std::string>().find("CobbleWard"), std::string::npos);
  // The root and the five definitions below are checked alike. The pointers lead into doc, so doc
  // has to outlive the loops.
  std::vector<const json*> objects = {&doc};
  for (const char* def : {"App", "Healthcheck", "Input", "Resources", "Scripts"}) {
    // operator[] on a non-const json would insert a null for a missing definition, so its presence
    // is asserted first.
    ASSERT_TRUE(doc["$defs"].contains(def)) << def;
    objects.push_back(&doc["$defs"][def]);
  }
  for (const json* object : objects) {
    // This setting makes a misspelt key an error instead of letting it pass unnoticed.
    EXPECT_EQ((*object)["additionalProperties"], false);
    for (const auto& [key, property] : (*object)["properties"].items()) {
      SCOPED_TRACE(key);
      // property is const here, and operator[] on a const json requires the key to exist, so this
      // must stop the test before the next line reads it.
      ASSERT_TRUE(property.contains("description"));
      EXPECT_FALSE(property["description"].get<std::string>().empty());
    }
  }
}

TEST(ManifestSchemaTest, CompilationResolvesOnlyItsOwnDocument) {
  Result<std::unique_ptr<const Schema>> bad_json = CompileSchema("{\"type\": ");
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.err().Text(), "pluginmanifest: decode schema: not valid JSON");

  // The registry holds a document only under its own "$id", and this one has none, so the lookup
  // finds nothing and compilation fails without any network access.
  Result<std::unique_ptr<const Schema>> remote = CompileSchema(
      R"({"properties": {"a": {"$ref": "https://elsewhere.invalid/other.json#/$defs/A"}}})");
  ASSERT_FALSE(remote.ok());
  // rfind with position 0 tests for a prefix. What follows the prefix is the validator library's
  // wording, which the test leaves open.
  EXPECT_EQ(remote.err().Text().rfind("pluginmanifest: compile schema: ", 0), 0u)
      << remote.err().Text();

  // Valid JSON but not a valid schema, since minLength must be a number; this fails in
  // compilation, not in decoding.
  Result<std::unique_ptr<const Schema>> bad_keyword = CompileSchema(R"({"minLength": "x"})");
  EXPECT_FALSE(bad_keyword.ok());

  // A reference by the document's own identifier resolves to the registered document.
  Result<std::unique_ptr<const Schema>> self = CompileSchema(R"({
    "$id": "https://schemas.example.test/self.json",
    "$defs": {"A": {"type": "string"}},
    "properties": {"a": {"$ref": "https://schemas.example.test/self.json#/$defs/A"}}
  })");
  ASSERT_TRUE(self.ok()) << self.err().Text();
  // The number 1 breaks the string type stated only in $defs/A, so the violation at /a proves that
  // the reference was followed and not ignored.
  Result<std::vector<Violation>> got = (*self)->Validate(json{{"a", 1}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"at /a: wrong type: got number"});
}

TEST(ManifestSchemaTest, CompiledOnceAndKept) {
  Result<const Schema*> first = CompiledSchema();
  Result<const Schema*> second = CompiledSchema();
  ASSERT_TRUE(first.ok() && second.ok());
  // Compares addresses, not contents: a second compilation would give an equal schema at another
  // address and fail here.
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace cobble::pluginmanifest

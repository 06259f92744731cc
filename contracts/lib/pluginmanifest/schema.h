// The plugin manifest's JSON-Schema document and its compilation.
//
// The document is carried as text (manifest.schema.json, built into the library). It declares
// draft 2020-12 and is checked with valijson, which knows drafts 4 and 7 but not 2020-12, so
// it keeps to keywords that mean the same in 2020-12 and draft 7: type, enum, const,
// properties, patternProperties, additionalProperties, required, minLength, maxLength,
// pattern, minimum, maximum, items (one schema for every item), minItems, uniqueItems,
// propertyNames, allOf, if/then, not, and "$ref" to "#/$defs/..." standing alone in its object
// (beside a description, which carries no constraint). A forbidden key is stated as
// {"not": {}} rather than false, because this validator reports where a "not" fails but
// says nothing for a false schema; and patternProperties is avoided, because this validator
// stops checking an object's keys at the first one whose value is invalid and then reports the
// remaining keys as unknown. Where the two drafts differ in a way the document
// cannot avoid, this validator behaves as draft 7 does:
//   - "$id" is not read by the validator; the compilation registers the document under its
//     identifier itself, and references inside it are fragments, so nothing depends on it;
//   - "pattern" is an ECMAScript regular expression (std::regex), searched for in the text;
//   - an integer is a JSON number written without fraction or exponent, so 8080.0 is not one.
//
// Thread-safety: SchemaDocument and CompiledSchema may be called from any thread; a Schema is
// immutable and Validate may run on several threads at once.
#ifndef COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_SCHEMA_H_
#define COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_SCHEMA_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/lib/pluginmanifest/messages.h"

namespace valijson {
class Schema;
}

namespace cobble::pluginmanifest {

// The identifier the document names itself by ("$id").
inline constexpr std::string_view kSchemaID =
    "https://schemas.cobbleward.dev/plugin/v1/manifest.schema.json";

// The carried JSON text of the manifest's schema document.
std::string_view SchemaDocument();

// A compiled schema document.
class Schema {
 public:
  explicit Schema(std::unique_ptr<valijson::Schema> compiled);
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The violations of `document` (a decoded manifest file), in English, in the order found;
  // empty when the document is valid. Fails with "pluginmanifest: validate: ..." only when the
  // validator itself fails (a pattern too complex for the regular-expression engine).
  Result<std::vector<Violation>> Validate(const nlohmann::json& document) const;

 private:
  std::unique_ptr<valijson::Schema> compiled_;
};

// Compiles the schema document `text`: decodes the JSON, registers it under its own "$id",
// and compiles it without fetching anything; a reference to any other document fails. Errors:
// "pluginmanifest: decode schema: ..." and "pluginmanifest: compile schema: ...".
Result<std::unique_ptr<const Schema>> CompileSchema(std::string_view text);

// The compiled carried document. The first call compiles it; that call's outcome, the schema
// or the error, is kept and returned by every later call. The schema lives for the process.
Result<const Schema*> CompiledSchema();

}  // namespace cobble::pluginmanifest

#endif  // COBBLE_CONTRACTS_LIB_PLUGINMANIFEST_SCHEMA_H_

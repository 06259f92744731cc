#include "contracts/lib/pluginmanifest/schema.h"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "base/format.h"

// valijson reports schema faults by throwing; it must be built with exceptions on, and its
// headers stay inside this file so that nothing else sees a different setting.
#ifndef VALIJSON_USE_EXCEPTIONS
#error "build with VALIJSON_USE_EXCEPTIONS=1"
#endif
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace cobble::pluginmanifest {
namespace {

// The validator names a value by "<root>" and then "[key]" or "[index]" for each step.
std::vector<std::string> PathOf(const std::vector<std::string>& context) {
  std::vector<std::string> path;
  for (const std::string& step : context) {
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') {
      path.push_back(step.substr(1, step.size() - 2));
    }
  }
  return path;
}

// The documents a compilation may resolve references in, by identifier. Nothing is fetched:
// a reference to any other identifier fails the compilation.
class Registry {
 public:
  void Add(std::string id, const nlohmann::json& doc) { docs_[std::move(id)] = &doc; }

  const nlohmann::json* Fetch(const std::string& uri) const {
    auto it = docs_.find(uri);
    // The parser frees what it is given; hand it a copy and keep the registered one.
    return it == docs_.end() ? nullptr : new nlohmann::json(*it->second);
  }

 private:
  std::map<std::string, const nlohmann::json*> docs_;
};

Result<std::unique_ptr<valijson::Schema>> Compile(const nlohmann::json& doc) {
  Registry registry;
  auto id = doc.is_object() ? doc.find("$id") : doc.end();
  if (doc.is_object() && id != doc.end() && id->is_string()) {
    registry.Add(id->get<std::string>(), doc);
  }
  auto compiled = std::make_unique<valijson::Schema>();
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  try {
    parser.populateSchema(
        valijson::adapters::NlohmannJsonAdapter(doc), *compiled,
        [&registry](const std::string& uri) { return registry.Fetch(uri); },
        [](const nlohmann::json* fetched) { delete fetched; });
  } catch (const std::exception& e) {
    return Errorf("pluginmanifest: compile schema: %s", e.what());
  }
  return compiled;
}

}  // namespace

Schema::Schema(std::unique_ptr<valijson::Schema> compiled) : compiled_(std::move(compiled)) {}

Schema::~Schema() = default;

Result<std::vector<Violation>> Schema::Validate(const nlohmann::json& document) const {
  // A validator keeps a cache of compiled patterns; one per call keeps Validate thread-safe.
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  try {
    validator.validate(*compiled_, valijson::adapters::NlohmannJsonAdapter(document), &results);
  } catch (const std::exception& e) {
    return Errorf("pluginmanifest: validate: %s", e.what());
  }
  std::vector<Failure> failures;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    failures.push_back({PathOf(error.context), error.description});
  }
  return English().Print(document, failures);
}

Result<std::unique_ptr<const Schema>> CompileSchema(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return Errorf("pluginmanifest: decode schema: not valid JSON");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<valijson::Schema> compiled, Compile(doc));
  return std::unique_ptr<const Schema>(std::make_unique<Schema>(std::move(compiled)));
}

Result<const Schema*> CompiledSchema() {
  // Never destroyed: callers may hold the schema until the process ends.
  static const auto* const outcome =
      new Result<std::unique_ptr<const Schema>>(CompileSchema(SchemaDocument()));
  if (!outcome->ok()) return outcome->err();
  return outcome->value().get();
}

}  // namespace cobble::pluginmanifest

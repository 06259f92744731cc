/*
 * Rewrites a JSON schema validator's failure descriptions as short messages, each with a JSON
 * Pointer to the place concerned. The Printer constructor builds an ordered list of rules, each a
 * pattern and a render function. For each failure, Print takes the first rule whose pattern
 * matches the whole description; that rule words the message, may move the location and may drop
 * the failure. A description no rule matches is kept as it is. Some rules look at the other
 * failures and at the document, so both must come from the same validation.
 */
#include "contracts/lib/pluginmanifest/messages.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "base/format.h"

namespace cobble::pluginmanifest {
namespace {

using Path = std::vector<std::string>;

// A JSON Pointer segment: "~" and "/" are escaped as "~0" and "~1".
std::string PointerSegment(std::string_view key) {
  std::string out;
  for (char c : key) {
    // Each character is escaped once, so the "~" written for a "/" is not escaped again: "a/b~"
    // becomes "a~1b~0".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// An empty path gives an empty string, the pointer to the whole document.
std::string Pointer(const Path& path) {
  std::string out;
  for (const std::string& key : path) out += "/" + PointerSegment(key);
  return out;
}

// The value at `path` inside `document`, or null when there is none.
const nlohmann::json* ValueAt(const nlohmann::json& document, const Path& path) {
  // Nothing is copied: the result points into the document and is valid only as long as it is.
  const nlohmann::json* v = &document;
  for (const std::string& key : path) {
    if (v->is_object()) {
      auto it = v->find(key);
      if (it == v->end()) return nullptr;
      v = &*it;
    } else if (v->is_array()) {
      char* end = nullptr;
      unsigned long index = std::strtoul(key.c_str(), &end, 10);
      // strtoul returns 0 for text without digits, so the key must be non-empty and consumed to
      // its end; "1x" stops at "x" and is no index.
      if (key.empty() || *end != '\0' || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      return nullptr;
    }
  }
  return v;
}

const char* JSONType(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  // Must come before is_number, which holds for floats as well.
  if (v.is_number_float()) return "non-integer number";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The value as it is written in JSON, cut short when long: "\"server\"", "8080".
std::string Shown(const nlohmann::json* v) {
  if (v == nullptr) return "the value";
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Counted in bytes: 77 are kept and the dots bring the text back to 80.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// The validator prints bounds with six decimals ("1.000000"); shown in their shortest form.
std::string Number(const std::string& text) {
  return Sprintf("%v", std::strtod(text.c_str(), nullptr));
}

// True when a failure lies at `inner` or below it: for a/b, the path a/b/c counts and a does not.
// The size check keeps std::equal from reading past a shorter path.
bool HasFailureInside(const std::vector<Failure>& failures, const Path& inner) {
  for (const Failure& f : failures) {
    if (f.path.size() >= inner.size() && std::equal(inner.begin(), inner.end(), f.path.begin())) {
      return true;
    }
  }
  return false;
}

// What a rule sees of one failure: the failure, the document and all failures, and group 1
// and 2 of the rule's pattern.
struct Match {
  // The references borrow Print's arguments, so a Match must not outlive that call.
  const Failure& failure;
  const nlohmann::json& document;
  const std::vector<Failure>& all;
  std::string arg1;
  std::string arg2;
  // Where the violation is reported; a rule may move it inside the failure's value.
  mutable Path location;

  const nlohmann::json* Value() const { return ValueAt(document, failure.path); }
  Path Inner(const std::string& key) const {
    Path inner = failure.path;
    inner.push_back(key);
    return inner;
  }
};

// A rule's message; nullopt leaves the failure out.
using Render = std::function<std::optional<std::string>(const Match&)>;

struct Rule {
  // Held by pointer because an RE2 can be neither copied nor moved, which a growing vector would
  // require.
  std::unique_ptr<RE2> description;
  Render render;
};

std::optional<std::string> Fixed(const char* text) { return std::string(text); }

struct RuleSet {
  std::vector<Rule> rules;

  // Rules are tried in the order they are added, so the order of the Add calls is their priority.
  void Add(const char* pattern, Render render) {
    auto re = std::make_unique<RE2>(pattern);
    if (!re->ok()) std::abort();  // the patterns are constants below
    rules.push_back({std::move(re), std::move(render)});
  }
};

// Failures that sum up others found further inside are left out; the inner ones say more.
void AddSummaryRules(RuleSet& r) {
  r.Add(R"(Failed to validate against schema associated with property name '(.*)'\.)",
        [](const Match& m) -> std::optional<std::string> {
          // If "port" inside "server" has a failure of its own at server/port, this one at server
          // adds nothing and is dropped.
          if (HasFailureInside(m.all, m.Inner(m.arg1))) return std::nullopt;
          // Only a key-name rule (or a false schema) fails without a word of its own.
          const nlohmann::json* v = ValueAt(m.document, m.Inner(m.arg1));
          if (v != nullptr && v->is_object()) {
            // Reported at the object whose key is wrong, not at its parent, where the failure was
            // raised.
            m.location = m.Inner(m.arg1);
            return Fixed("has a key that does not match the required pattern");
          }
          return Sprintf("key %q is not allowed", m.arg1);
        });
  r.Add(R"(Failed to validate item #(\d+) in array\.)",
        [](const Match& m) -> std::optional<std::string> {
          // The item number serves as a path segment, since paths hold array indexes as decimal
          // text.
          if (HasFailureInside(m.all, m.Inner(m.arg1))) return std::nullopt;
          return Sprintf("item %s is not valid", m.arg1);
        });
  // Dropped without looking for inner failures, as are the three forms below.
  r.Add(R"(Failed to validate against a conditional schema set by if-then-else constraints\.)",
        [](const Match&) { return std::optional<std::string>(); });
  r.Add(R"(Failed to validate against child schema #\d+\.)",
        [](const Match&) { return std::optional<std::string>(); });
  r.Add(R"(Failed to validate against additional properties schema)",
        [](const Match&) { return std::optional<std::string>(); });
  r.Add(R"(Failed to validate against schema associated with pattern '.*'\.)",
        [](const Match&) { return std::optional<std::string>(); });
}

void AddValueRules(RuleSet& r) {
  // The location stays at the object that lacks the key, as the key itself has no value to point
  // to.
  r.Add(R"(Missing required property '(.*)'\.)",
        [](const Match& m) { return Sprintf("missing required key %q", m.arg1); });
  r.Add(R"(Object contains a property that could not be validated using 'properties' or )"
        R"('additionalProperties' constraints: '(.*)'\.)",
        [](const Match& m) { return Sprintf("key %q is not allowed", m.arg1); });
  r.Add(R"(Failed to match regex specified by 'pattern' constraint\.)",
        [](const Match& m) { return Shown(m.Value()) + " does not match the required pattern"; });
  r.Add(R"(Value type not permitted by 'type' constraint\.)", [](const Match& m) {
    const nlohmann::json* v = m.Value();
    // The path may lead nowhere in the document, hence the null check before JSONType.
    return Sprintf("wrong type: got %s", v ? JSONType(*v) : "nothing");
  });
  r.Add(R"(Failed to match against any enum values\.)",
        [](const Match& m) { return Shown(m.Value()) + " is not one of the allowed values"; });
  r.Add(R"(Failed to match expected value set by 'const' constraint\.)",
        [](const Match& m) { return Shown(m.Value()) + " is not the required value"; });
}

void AddBoundRules(RuleSet& r) {
  // The "or equal to" rules must come before the plain ones, whose (.*) would also match "or equal
  // to 5" and hand Number a text that does not start with a number.
  r.Add(R"(Expected number greater than or equal to (.*))",
        [](const Match& m) { return "must be at least " + Number(m.arg1); });
  r.Add(R"(Expected number less than or equal to (.*))",
        [](const Match& m) { return "must be at most " + Number(m.arg1); });
  r.Add(R"(Expected number greater than (.*))",
        [](const Match& m) { return "must be more than " + Number(m.arg1); });
  r.Add(R"(Expected number less than (.*))",
        [](const Match& m) { return "must be less than " + Number(m.arg1); });
  r.Add(R"(String should be no more than (\d+) characters in length\.)",
        [](const Match& m) { return Sprintf("must be at most %s characters long", m.arg1); });
  r.Add(R"(String should be no fewer than (\d+) characters in length\.)", [](const Match& m) {
    // The lambda's return type is deduced, so both returns have to be std::string.
    if (m.arg1 == "1") return std::string("must not be empty");
    return Sprintf("must be at least %s characters long", m.arg1);
  });
  r.Add(R"(Array should contain no fewer than (\d+) elements\.)", [](const Match& m) {
    return Sprintf("must have at least %s item%s", m.arg1, m.arg1 == "1" ? "" : "s");
  });
  r.Add(R"(Array should contain no more than (\d+) elements\.)", [](const Match& m) {
    return Sprintf("must have at most %s item%s", m.arg1, m.arg1 == "1" ? "" : "s");
  });
  r.Add(R"(Elements at indexes #(\d+) and #(\d+) violate uniqueness constraint\.)",
        [](const Match& m) { return Sprintf("items %s and %s are the same", m.arg1, m.arg2); });
  // The open end accepts whatever follows "schema" or "schemas"; the groups only serve the
  // alternatives and are not used in the message.
  r.Add(R"(Failed to validate against (any|exactly one) (child )?schemas?.*)",
        [](const Match&) { return Fixed("matches none of the allowed forms"); });
  r.Add(R"(Target should not validate against schema specified in 'not' constraint\.)",
        [](const Match&) { return Fixed("is not allowed here"); });
}

}  // namespace

// Derives from RuleSet so that the header can declare Rules without knowing the types local to
// this file.
struct Printer::Rules : RuleSet {};

std::string Violation::Text() const {
  return "at " + (location.empty() ? std::string("/") : location) + ": " + message;
}

Printer::Printer() {
  auto rules = std::make_unique<Rules>();
  AddSummaryRules(*rules);
  AddValueRules(*rules);
  AddBoundRules(*rules);
  rules_ = std::move(rules);
}

// Placed after the definition of Rules, so that the type is complete where rules_ is destroyed.
Printer::~Printer() = default;

std::vector<Violation> Printer::Print(const nlohmann::json& document,
                                      const std::vector<Failure>& failures) const {
  std::vector<Violation> out;
  for (const Failure& f : failures) {
    // Stands unless a rule replaces it, so an unknown description still reaches the reader.
    std::optional<std::string> message = f.description;
    Path location = f.path;
    for (const Rule& rule : rules_->rules) {
      // Built anew for each rule, so captured groups and a moved location cannot carry over from
      // one rule to the next.
      Match m{f, document, failures, "", "", f.path};
      const RE2::Arg arg1(&m.arg1), arg2(&m.arg2);
      const RE2::Arg* args[] = {&arg1, &arg2};
      // FullMatchN fails when given more arguments than the pattern has groups, so a pattern
      // without groups must be passed 0.
      const int groups = std::min(rule.description->NumberOfCapturingGroups(), 2);
      if (RE2::FullMatchN(f.description, *rule.description, args, groups)) {
        message = rule.render(m);
        // Read after render, which may have moved it.
        location = m.location;
        // The first match ends the search even when the rule returned nullopt, which then drops
        // the failure below.
        break;
      }
    }
    if (!message) continue;
    Violation v{Pointer(location), *message};
    // Equal violations are kept once, at the place of the first, so the output follows the order
    // of the failures.
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

std::string Printer::Join(const std::vector<Violation>& violations) {
  std::string out;
  for (const Violation& v : violations) {
    // Text always starts with "at ", so `out` is empty only before the first violation; an empty
    // list gives an empty string.
    if (!out.empty()) out += "\n";
    out += v.Text();
  }
  return out;
}

const Printer& English() {
  static const Printer* const printer = new Printer;  // lives for the process
  return *printer;
}

}  // namespace cobble::pluginmanifest

/*
 * Holds the named values of one input and hands them out by type. Arguments and JSON members
 * arrive as text through set(), while YAML entries stay nodes and are converted by the YAML
 * library when read. Both kinds also enter an index from digest to name, which lets callers that
 * know only a digest find the name to read. Reading a value marks its name as consumed, and
 * rejectUnused reports the rest, so it belongs after the last read. Text wins over YAML when a
 * name is in both.
 */
#include "parameters/parameter_source.h"

#include <cctype>
#include <cstdio>
#include <istream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "util/document_reading.h"
#include "util/strings.h"

namespace {

// set() treats this name as a switch for the source itself and does not store it when it turns
// duplicates on.
const char kAllowDuplicates[] = "allowDuplicateParameters";

// Text parsers of the argument-list and JSON values. Each throws a std::logic_error (invalid
// argument or out of range) when the text does not parse.
std::int32_t parseInteger(const std::string& text) { return std::stoi(text); }

// Like parseInteger, but refuses a minus sign and accepts the whole unsigned 32-bit range.
std::uint32_t parseUnsigned(const std::string& text) {
  // Skips leading white space and one plus sign, as std::stoi does for the signed numbers.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  // A minus sign ends up here because it is not a digit, and so do an empty text and a lone "+".
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    throw std::invalid_argument("not an unsigned number: " + text);
  }
  std::uint64_t value = 0;
  // Stops at the first character that is not a digit and ignores the rest, as std::stoi does: "12
  // px" gives 12.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after every digit, so the 64-bit value cannot overflow: it is at most 4294967295
    // before a step and 42949672959 after it. "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range("unsigned number out of range: " + text);
    }
  }
  return static_cast<std::uint32_t>(value);
}

float parseFloat(const std::string& text) { return std::stof(text); }
double parseDouble(const std::string& text) { return std::stod(text); }
// Gives plain text the same shape as the other parsers, so that strings can go through readValue
// and readVector too.
std::string copyText(const std::string& text) { return text; }

// Follows the parser's events of the first document and stops it at the nesting limit, before
// the library's own recursion gets deep (it gives up only at 500 levels, with "bad file").
class YamlDepthLimit : public YAML::EventHandler {
 public:
  explicit YamlDepthLimit(const std::string& sourceName) : sourceName_(sourceName) {}

  // Only sequences and mappings nest, so the events for documents, scalars, nulls and aliases
  // leave the depth alone.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    enter();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    enter();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void enter() {
    // Counts the new level before comparing, so exactly kMaxDocumentDepth levels are accepted and
    // the next one fails.
    if (++depth_ > util::kMaxDocumentDepth) util::failTooDeep(sourceName_);
  }

  // A reference, not a copy: the string must outlive the handler.
  const std::string& sourceName_;
  // Number of sequences and mappings open at this point; each end event takes back what its start
  // event added.
  int depth_ = 0;
};

// Parses the first document of `text` once for its depth only; syntax errors surface here as they
// would when loading it.
void refuseDeepYaml(const std::string& text, const std::string& sourceName) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  YamlDepthLimit limit(sourceName);
  parser.HandleNextDocument(limit);
}

// The first document of the YAML `text`. The library's syntax errors become one
// std::runtime_error naming the source and the place.
YAML::Node loadYaml(const std::string& text, const std::string& sourceName) {
  try {
    // Must come before YAML::Load, which would otherwise recurse through the whole document before
    // its depth is known. This is why the input is kept as a string: it is parsed twice.
    refuseDeepYaml(text, sourceName);
    return YAML::Load(text);
  } catch (const YAML::Exception& error) {
    std::string message = "Malformed " + sourceName;
    if (!error.mark.is_null()) {
      message += " at line " + std::to_string(error.mark.line + 1) + ", column " +
                 std::to_string(error.mark.column + 1);
    }
    throw std::runtime_error(message + ": " + error.msg);
  }
}

// A YAML value as a message quotes it: a scalar's own text, "null", or a sequence or mapping
// written on one line.
std::string yamlText(const YAML::Node& node) {
  if (node.IsScalar()) return util::excerpt(node.Scalar());
  if (!node.IsDefined() || node.IsNull()) return "null";
  YAML::Emitter flow;
  // Flow style writes brackets and braces instead of indented lines, which keeps the quoted value
  // on one line.
  flow.SetSeqFormat(YAML::Flow);
  flow.SetMapFormat(YAML::Flow);
  flow << node;
  return util::excerpt(flow.c_str());
}

}  // namespace

// Empty text counts as true because a bare "-name" argument is stored with an empty value. The
// comparison is exact: "True" and "1" throw.
bool parseBool(const std::string& text) {
  if (text.empty() || text == "true") return true;
  if (text == "false") return false;
  throw std::invalid_argument("invalid bool value " + text);
}

// The contents behind a ParameterSource: the two kinds of values, the digest index and the record
// of what has been read. Both read templates look in textValues first and in yamlValues second.
class ParameterStore {
 public:
  // Entries of a YAML mapping by key, hashed: one lookup per read, however many keys there are.
  std::unordered_map<std::string, YAML::Node> yamlValues;
  // From the digest of a name to the name itself, for text and YAML entries alike. Whatever adds a
  // value must add its digest here, or lookups by digest will miss it.
  std::unordered_map<ParameterDigest, std::string, ParameterDigestHash> digestIndex;
  std::map<std::string, std::string> textValues;
  // Names that were read or warned about as deprecated. A name is entered before its value is
  // parsed, so a value that fails to parse still counts as consumed.
  std::set<std::string> consumedNames;
  bool duplicatesAllowed = false;

  // The YAML entry under `name`, or nullptr when absent.
  const YAML::Node* yamlEntry(const std::string& name) const {
    const auto entry = yamlValues.find(name);
    return entry == yamlValues.end() ? nullptr : &entry->second;
  }

  // Returns the value under the name as a T. The parser serves text values only; a YAML node is
  // converted by the library's own rules, so "yes" is a boolean in YAML but an error in an
  // argument.
  template <class T, class Parser>
  T readValue(const std::string& name, const std::string& typeName, Parser parse) {
    auto text = textValues.find(name);
    if (text != textValues.end()) {
      consumedNames.insert(name);
      try {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so one
        // handler turns either into a message that names the parameter.
        return parse(text->second);
      } catch (const std::logic_error&) {
        throw std::invalid_argument("invalid " + typeName + " value for " + name + ": " +
                                    util::excerpt(text->second));
      }
    }
    if (const YAML::Node* node = yamlEntry(name)) {
      consumedNames.insert(name);
      try {
        return node->as<T>();
      } catch (const YAML::Exception&) {
        throw std::invalid_argument("invalid " + typeName + " value for " + name + ": " +
                                    yamlText(*node));
      }
    }
    // Reached only when the name is in neither map, so callers ask has() first for a value that
    // may be absent.
    throw std::runtime_error("key " + name + " not found");
  }

  // The list counterpart of readValue: text is cut at commas and each piece goes through the
  // parser, while YAML must supply a real sequence.
  template <class T, class Parser>
  std::vector<T> readVector(const std::string& name, const std::string& typeName, Parser parse) {
    auto text = textValues.find(name);
    if (text != textValues.end()) {
      consumedNames.insert(name);
      try {
        return util::splitList(text->second, ',', parse);
      } catch (const std::logic_error&) {
        throw std::invalid_argument("invalid " + typeName + " value for std::vector<" + name +
                                    ">: " + util::excerpt(text->second));
      }
    }
    if (const YAML::Node* node = yamlEntry(name)) {
      consumedNames.insert(name);
      // A scalar is most likely a list written without its brackets.
      if (node->IsScalar() || node->IsNull()) {
        // A key with no value is null and is refused here as well; an empty list has to be written
        // as "[]".
        throw std::invalid_argument("Failed to parse node `" + yamlText(*node) +
                                    "` as vector. Are square brackets missing? (parameter " + name +
                                    ")");
      }
      try {
        return node->as<std::vector<T>>();
      } catch (const YAML::Exception&) {
        throw std::invalid_argument("invalid " + typeName + " value for std::vector<" + name +
                                    ">: " + yamlText(*node));
      }
    }
    throw std::runtime_error("key " + name + " not found");
  }
};

ParameterSource::ParameterSource() : store_(std::make_unique<ParameterStore>()) {}

// Defined here because destroying the store needs the complete ParameterStore type, which only
// this source has.
ParameterSource::~ParameterSource() = default;

void ParameterSource::set(const std::string& name, const std::string& value) {
  // Affects only the entries that follow, so the switch must come before the first repeat. With
  // any other value, such as "false", the name is stored like an ordinary parameter.
  if (name == kAllowDuplicates && (value.empty() || value == "true")) {
    store_->duplicatesAllowed = true;
    return;
  }
  if (!store_->duplicatesAllowed && store_->textValues.count(name)) {
    throw std::invalid_argument("Got parameter `-" + util::excerpt(name) + "` multiple times.");
  }
  // With duplicates allowed, the last value replaces the earlier ones.
  store_->textValues[name] = value;
  store_->digestIndex[parameterDigest(name)] = name;
}

void ParameterSource::parseArguments(int count, const char* const* arguments) {
  // Starts at 1 because the first argument is the name of the program.
  for (int i = 1; i < count; ++i) {
    const std::string entry = arguments[i];
    const std::size_t dashes = entry.find_first_not_of('-');
    // Zero means that there is no leading dash, and npos that the entry is empty or all dashes.
    // The number of dashes does not matter: "-h" and "--h" give the same name.
    if (dashes == 0 || dashes == std::string::npos) {
      throw std::runtime_error("invalid parameter " + util::excerpt(entry));
    }
    const std::string body = entry.substr(dashes);
    // Only the first equals sign separates, so "-a=b=c" gives the name "a" and the value "b=c".
    const std::size_t equals = body.find('=');
    if (equals == std::string::npos) {
      set(body, "");
    } else {
      set(body.substr(0, equals), body.substr(equals + 1));
    }
  }
}

void ParameterSource::parseJson(std::istream& stream, const std::string& sourceName) {
  nlohmann::json document;
  std::vector<std::string> keys;  // in document order, repeats included
  try {
    document = util::readJson(stream, sourceName, util::JsonExtent::kFirstValue, &keys);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error("Malformed " + sourceName + util::jsonErrorPlace(error));
  }
  if (!document.is_object()) {
    throw std::invalid_argument("configuration JSON must be an object, got: " +
                                util::excerpt(document.dump()));
  }
  // The parsed object keeps one member per name, so repeats show only in the key list. For {"a":
  // "1", "a": "2"} the count is 2, and the second set() throws unless duplicates are allowed.
  std::map<std::string, int> occurrences;
  for (const std::string& key : keys) ++occurrences[key];
  // Each occurrence of a name is stored, so that a repeat is refused as in an argument list; the
  // document holds the later value. The members of an object have no order, so the switch for
  // duplicates goes first and holds for the whole object.
  const auto store = [&](const std::string& name, const nlohmann::json& value) {
    // Numbers and booleans must be quoted too: 10 is refused, "10" is accepted. The typed getters
    // parse the text later.
    if (!value.is_string()) {
      throw std::invalid_argument("configuration JSON member `" + util::excerpt(name) +
                                  "` must be a string, got: " + util::excerpt(value.dump()));
    }
    for (int i = 0; i < occurrences[name]; ++i) set(name, value.get<std::string>());
  };
  const auto duplicatesSwitch = document.find(kAllowDuplicates);
  if (duplicatesSwitch != document.end()) store(kAllowDuplicates, *duplicatesSwitch);
  // Objects iterate in ascending key order.
  for (const auto& member : document.items()) {
    // The switch was stored above, and storing it again here would be a duplicate whenever its
    // value is not one that turns it on.
    if (member.key() != kAllowDuplicates) store(member.key(), member.value());
  }
}

void ParameterSource::parseYaml(std::istream& stream, const std::string& sourceName) {
  const std::string text(std::istreambuf_iterator<char>(stream), {});
  const YAML::Node document = loadYaml(text, sourceName);
  // A scalar, null or empty root names nothing.
  if (document.IsScalar() || document.IsNull() || document.size() == 0) return;
  if (!document.IsMap()) {
    throw std::invalid_argument(sourceName + " must be a mapping, got: " + yamlText(document));
  }
  for (const auto& pair : document) {
    if (!pair.first.IsScalar() && !pair.first.IsNull()) {
      throw std::invalid_argument(sourceName + " key must be a name, got: " + yamlText(pair.first));
    }
    const std::string key = pair.first.as<std::string>();  // "null" for a null key
    // A repeated key takes the later value.
    const auto entry = store_->yamlValues.emplace(key, pair.second);
    // reset() points the stored handle at the later node. Plain assignment would instead change
    // the node that the handle shares with the document.
    if (!entry.second) entry.first->second.reset(pair.second);
    store_->digestIndex[parameterDigest(key)] = key;
  }
}

bool ParameterSource::has(const std::string& name) const {
  // Asking does not mark the name as consumed; only reading or a deprecation warning does.
  return store_->textValues.count(name) > 0 || store_->yamlEntry(name) != nullptr;
}

bool ParameterSource::hasDigest(const ParameterDigest& digest) const {
  auto entry = store_->digestIndex.find(digest);
  return entry != store_->digestIndex.end() && has(entry->second);
}

// Leads from a digest back to the name as the input spelled it, which the getters need. Empty when
// no entry has that digest.
std::optional<std::string> ParameterSource::nameOfDigest(const ParameterDigest& digest) const {
  auto entry = store_->digestIndex.find(digest);
  if (entry == store_->digestIndex.end()) return std::nullopt;
  return entry->second;
}

// Hashes the text on every call, with the same salt as the compile-time digests.
bool ParameterSource::digestEquals(const ParameterDigest& digest, const std::string& text) {
  return parameterDigest(text) == digest;
}

void ParameterSource::warnDeprecated(const std::string& name, const std::string& note) {
  if (!has(name)) return;
  std::fprintf(stderr, "Quorlis WARN: the '%s' parameter is deprecated%s%s\n", name.c_str(),
               note.empty() ? "" : ": ", note.c_str());
  // Without this, rejectUnused would refuse a name that was only meant to draw a warning.
  store_->consumedNames.insert(name);
}

// This getter and the ones below differ only in the result type, the type name used in errors and
// the parser for text values.
std::int32_t ParameterSource::getInt(const std::string& name) {
  return store_->readValue<std::int32_t>(name, "integer", parseInteger);
}

float ParameterSource::getFloat(const std::string& name) {
  return store_->readValue<float>(name, "float", parseFloat);
}

double ParameterSource::getDouble(const std::string& name) {
  return store_->readValue<double>(name, "double", parseDouble);
}

bool ParameterSource::getBool(const std::string& name) {
  return store_->readValue<bool>(name, "boolean", parseBool);
}

std::uint32_t ParameterSource::getUnsigned(const std::string& name) {
  return store_->readValue<std::uint32_t>(name, "unsigned", parseUnsigned);
}

std::string ParameterSource::getString(const std::string& name) {
  return store_->readValue<std::string>(name, "string", copyText);
}

std::vector<std::string> ParameterSource::getStringVector(const std::string& name) {
  return store_->readVector<std::string>(name, "string", copyText);
}

std::vector<std::int32_t> ParameterSource::getIntVector(const std::string& name) {
  return store_->readVector<std::int32_t>(name, "int", parseInteger);
}

std::vector<double> ParameterSource::getDoubleVector(const std::string& name) {
  return store_->readVector<double>(name, "double", parseDouble);
}

std::set<std::string> ParameterSource::unusedNames() const {
  // A set, so a name present as both text and YAML is listed once, and the names come out sorted.
  std::set<std::string> unused;
  for (const auto& entry : store_->textValues) {
    if (!store_->consumedNames.count(entry.first)) unused.insert(entry.first);
  }
  for (const auto& entry : store_->yamlValues) {
    if (!store_->consumedNames.count(entry.first)) unused.insert(entry.first);
  }
  return unused;
}

// Throws one error that covers the unread names together, so it must run after every reader has
// taken its values; a name read later would be reported as invalid.
void ParameterSource::rejectUnused() const {
  const std::set<std::string> unused = unusedNames();
  if (unused.empty()) return;
  throw std::runtime_error("invalid parameter(s): " + util::nameList(unused));
}

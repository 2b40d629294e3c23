#ifndef QUORLIS_PARAMETERS_PARAMETER_SOURCE_H
#define QUORLIS_PARAMETERS_PARAMETER_SOURCE_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parameters/parameter_digest.h"

class ParameterStore;

// The name/value pairs of one configuration input: an argument list ("-name=value"), a flat JSON
// object of strings or a YAML mapping. Readers ask by digest whether a name was supplied, read its
// value through the typed getters (which mark the name consumed) and finally call rejectUnused,
// which refuses any supplied name nobody read.
//
// Calling order: construct; exactly one of parseArguments / parseJson / parseYaml (or set calls);
// the readers; rejectUnused; destroy.
class ParameterSource {
 public:
  ParameterSource();
  virtual ~ParameterSource();
  ParameterSource(const ParameterSource&) = delete;
  ParameterSource& operator=(const ParameterSource&) = delete;

  // Stores one pair. "allowDuplicateParameters" with an empty or "true" value switches duplicates
  // on (from then on the last value wins) instead of being stored; otherwise a repeated name
  // throws std::invalid_argument "Got parameter `-<name>` multiple times.".
  void set(const std::string& name, const std::string& value);
  // Entries from index 1: any number of dashes, the name, optionally '=' and the value.
  void parseArguments(int count, const char* const* arguments);
  // One JSON object whose member values are all strings; text after it is not read. Each member
  // is stored by set, so a member given twice is refused as a repeated argument is, unless the
  // object has "allowDuplicateParameters" (empty or "true"): that holds for the whole object,
  // wherever it stands, and the later value wins.
  void parseJson(std::istream& stream, const std::string& sourceName = "configuration JSON");
  // The first YAML document (the stream is read to its end); a mapping supplies its keys (a key
  // given twice keeps its later value, with no refusal), a scalar, null or empty root supplies
  // nothing. Any other root, or a key that is a sequence or
  // mapping, throws std::invalid_argument "<sourceName> must be a mapping, got: ..." or
  // "<sourceName> key must be a name, got: ...".
  void parseYaml(std::istream& stream, const std::string& sourceName = "configuration YAML");
  // Both throw std::runtime_error "Malformed <sourceName> at line L, column C: <reason>" for text
  // that does not parse, with the place where the reader stopped (the JSON or YAML library's own
  // errors never pass), and refuse a document nested deeper than
  // util::kMaxDocumentDepth with std::runtime_error "Quorlis error: <sourceName> is nested deeper
  // than 64 levels."; messages quote at most an excerpt of a rejected document or value
  // (util::excerpt).

  // Was the name supplied (a YAML entry with an explicit null value counts)? Does not consume.
  bool has(const std::string& name) const;
  bool hasDigest(const ParameterDigest& digest) const;
  // The name, as supplied, whose digest this is.
  std::optional<std::string> nameOfDigest(const ParameterDigest& digest) const;
  static bool digestEquals(const ParameterDigest& digest, const std::string& text);

  // Warns on standard error that a supplied name is deprecated and counts it as consumed.
  void warnDeprecated(const std::string& name, const std::string& note);

  // Typed getters: each marks the name consumed, then parses its value. Text values (argument
  // lists, JSON) are tried first, YAML values second; an absent name throws "key <name> not found".
  // A value that does not parse throws std::invalid_argument "invalid <type> value for <name>:
  // <value>" (for lists "... for std::vector<<name>>: ..."), a YAML list written without brackets
  // "Failed to parse node `<value>` as vector. Are square brackets missing? (parameter <name>)".
  std::int32_t getInt(const std::string& name);
  float getFloat(const std::string& name);
  double getDouble(const std::string& name);
  bool getBool(const std::string& name);
  std::uint32_t getUnsigned(const std::string& name);
  std::string getString(const std::string& name);
  std::vector<std::string> getStringVector(const std::string& name);
  std::vector<std::int32_t> getIntVector(const std::string& name);
  std::vector<double> getDoubleVector(const std::string& name);

  // Supplied names nobody consumed, in byte-wise ascending order.
  std::set<std::string> unusedNames() const;
  // Throws std::runtime_error "invalid parameter(s): a b ..." when any name is unused (the first
  // ten names, each quoted through util::excerpt, then "and N more").
  virtual void rejectUnused() const;

 private:
  std::unique_ptr<ParameterStore> store_;
};

// "" and "true" are true, "false" is false; anything else throws std::invalid_argument.
bool parseBool(const std::string& text);

#endif

#include "util/document_reading.h"

#include <istream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/strings.h"

namespace util {
namespace {

using nlohmann::json;

// Builds the document from the parser's events like the library's own builder does, but counts
// the open arrays and objects and stops at the limit.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& root, const std::string& sourceName, std::vector<std::string>* rootKeys)
      : root_(root), sourceName_(sourceName), rootKeys_(rootKeys) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
  bool string(json::string_t& value) { return add(std::move(value)); }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& name) {
    if (rootKeys_ && open_.size() == 1) rootKeys_->push_back(name);
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  // Rethrows the library's error with its own type, as its parse functions do.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Places a value into the innermost open container (a later duplicate key replaces the earlier
  // value) or makes it the root. The address stays valid while the value is the innermost open
  // container: only that container grows meanwhile.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    json& member = container[key_];
    member = std::move(value);
    return &member;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDocumentDepth)) failTooDeep(sourceName_);
    open_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  const std::string& sourceName_;
  std::vector<std::string>* rootKeys_;
  std::vector<json*> open_;
  json::string_t key_;
};

}  // namespace

void failTooDeep(const std::string& sourceName) {
  fail("%s is nested deeper than %d levels.", excerpt(sourceName).c_str(), kMaxDocumentDepth);
}

json readJson(std::istream& stream, const std::string& sourceName, JsonExtent extent,
              std::vector<std::string>* rootKeys) {
  json document;
  DepthLimitedBuilder builder(document, sourceName, rootKeys);
  json::sax_parse(stream, &builder, json::input_format_t::json,
                  /*strict=*/extent == JsonExtent::kWholeText, /*ignore_comments=*/false);
  return document;
}

std::string jsonErrorPlace(const std::exception& libraryError) {
  // The library's texts: "[json.exception.<kind>.<id>] " and, for a syntax error, "parse error at
  // line L, column C: <reason>".
  std::string text = libraryError.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const std::size_t tagEnd = text.find("] ");
    if (tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
  }
  const std::string syntaxError = "parse error ";
  if (text.rfind(syntaxError + "at ", 0) == 0)
    return " " + excerpt(text.substr(syntaxError.size()));
  return ": " + excerpt(text);
}

}  // namespace util

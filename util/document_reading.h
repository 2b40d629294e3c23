#ifndef QUORLIS_UTIL_DOCUMENT_READING_H
#define QUORLIS_UTIL_DOCUMENT_READING_H

#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace util {

// Deepest nesting of arrays and objects (JSON) or sequences and mappings (YAML) that a document
// from outside may have. Configuration and calibration files nest a few levels; anything deeper is
// refused while it is read, before a recursive walk over it (copying, comparing, printing) could
// exhaust the stack.
constexpr int kMaxDocumentDepth = 64;

// Throws std::runtime_error "Quorlis error: <sourceName> is nested deeper than 64 levels.".
[[noreturn]] void failTooDeep(const std::string& sourceName);

// How much of a stream one JSON document takes.
enum class JsonExtent {
  kFirstValue,  // the first complete value; what follows it is not read
  kWholeText,   // the value and nothing but white space after it
};

// One JSON document from `stream`, without comments. Bad syntax throws the JSON library's
// parse_error (or its out_of_range for a number too large); nesting deeper than kMaxDocumentDepth
// throws failTooDeep's error, naming `sourceName`, as soon as the parser reaches that depth.
nlohmann::json readJson(std::istream& stream, const std::string& sourceName, JsonExtent extent);

}  // namespace util

#endif

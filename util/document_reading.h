#ifndef QUORLIS_UTIL_DOCUMENT_READING_H
#define QUORLIS_UTIL_DOCUMENT_READING_H

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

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
// throws failTooDeep's error, naming `sourceName`, as soon as the parser reaches that depth. A
// repeated member name keeps its later value; with `rootKeys`, the member names of a root object
// are appended to it in document order, repeats included, for readers that refuse repeats.
nlohmann::json readJson(std::istream& stream, const std::string& sourceName, JsonExtent extent,
                        std::vector<std::string>* rootKeys = nullptr);

// Where and why the JSON library stopped, from one of its errors, to follow the name of a document
// in a message: " at line L, column C: <reason>" for a syntax error, ": <reason>" for any other
// (a number too large); an excerpt.
std::string jsonErrorPlace(const std::exception& libraryError);

}  // namespace util

#endif

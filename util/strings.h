#ifndef QUORLIS_UTIL_STRINGS_H
#define QUORLIS_UTIL_STRINGS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace util {

// Longest piece of outside text (a value, a document) that a message quotes.
constexpr std::size_t kQuotedTextLimit = 200;

// `text` when it has at most `limit` bytes; else its first `limit` bytes, shortened to end on a
// whole UTF-8 character, followed by "...". Keeps messages about outside input small whatever the
// input is.
std::string excerpt(const std::string& text, std::size_t limit = kQuotedTextLimit);

// Most names a message lists before it only counts the rest.
constexpr std::size_t kListedNamesLimit = 10;

// The names separated by blanks, each as an excerpt; past the first `limit` names only their
// number follows ("a b c and 7 more"), so that a message about many names stays short.
template <class Names>
std::string nameList(const Names& names, std::size_t limit = kListedNamesLimit) {
  std::string list;
  std::size_t listed = 0;
  for (const std::string& name : names) {
    if (listed == limit) break;
    if (listed > 0) list += ' ';
    list += excerpt(name);
    ++listed;
  }
  const std::size_t rest = names.size() - listed;
  if (rest > 0) list += " and " + std::to_string(rest) + " more";
  return list;
}

// Splits `text` at `separator` and parses each piece with `parse`, in order. An empty text gives an
// empty list; a separator at the very end adds no empty piece, while separators at the start or
// next to each other give empty pieces (which `parse` sees). Blanks stay part of the pieces.
template <class Parser>
auto splitList(const std::string& text, char separator, Parser&& parse)
    -> std::vector<decltype(parse(std::string()))> {
  std::vector<decltype(parse(std::string()))> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    values.push_back(parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

// Appends the pieces of `text` between `delimiter`s to `out`: two delimiters in a row add an empty
// piece, a delimiter at the very end adds none, an empty text adds nothing.
void splitString(const std::string& text, std::vector<std::string>& out, char delimiter);

// A copy with every byte passed through the C library's toupper.
std::string toUpper(std::string text);

// a % b moved into [0, b) for b > 0.
int positiveModulo(int a, int b);

}  // namespace util

#endif

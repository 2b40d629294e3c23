#include "util/strings.h"

#include <cctype>
#include <sstream>

namespace util {

std::string excerpt(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over the UTF-8 continuation bytes (10xxxxxx) of the character being cut, at most
  // three of them: text that is not UTF-8 is cut where it stands.
  const std::size_t lowest = limit > 3 ? limit - 3 : 0;
  while (end > lowest && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

void splitString(const std::string& text, std::vector<std::string>& out, char delimiter) {
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) out.push_back(piece);
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

int positiveModulo(int a, int b) {
  int r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace util

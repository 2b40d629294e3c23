#include "util/strings.h"

#include <cctype>
#include <sstream>

namespace util {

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

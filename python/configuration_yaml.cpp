#include "python/configuration_yaml.h"

#include <string>

namespace bindings {
namespace {

// True when the UTF-8 text holds a control character: C0 (tab and line breaks included), DEL,
// C1 (next line among them), or the line and paragraph separators that YAML also breaks at.
bool holdsControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
    if (byte == 0xe2 && next == 0x80 && i + 2 < text.size()) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xa8 || last == 0xa9) return true;
    }
  }
  return false;
}

// `what` is "key" or "value of".
void refuseControlCharacters(const std::string& text, const py::handle key, const char* what) {
  if (!holdsControlCharacter(text)) return;
  throw py::value_error(std::string("Quorlis error: the configuration ") + what + " " +
                        std::string(py::repr(key)) +
                        " holds a line break or another control character");
}

}  // namespace

std::string configurationYaml(const py::dict& configuration) {
  std::string yaml;
  for (const auto& [key, value] : configuration) {
    const auto name = py::cast<std::string>(key);
    const auto text = py::cast<std::string>(py::str(value));
    refuseControlCharacters(name, key, "key");
    refuseControlCharacters(text, key, "value of");
    yaml += name + ": " + text + "\n";
  }
  return yaml;
}

}  // namespace bindings

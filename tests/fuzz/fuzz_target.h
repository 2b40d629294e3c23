#ifndef QUORLIS_TESTS_FUZZ_FUZZ_TARGET_H
#define QUORLIS_TESTS_FUZZ_FUZZ_TARGET_H

// The entry point every harness defines: libFuzzer calls it with generated inputs, the corpus
// driver with the files of a corpus. A reader may refuse an input only with the exceptions it
// documents; the harness lets anything else escape, which ends the run as a finding, like a crash
// or a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzing {

inline std::string textOf(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Runs `read`, letting pass only the refusals of the configuration and calibration readers:
// exactly std::invalid_argument (a bad value) or std::runtime_error (bad text, unknown names,
// nesting too deep). An exception of a library's own type, derived from these or not, escapes.
template <class Read>
void refusedOnlyAsDocumented(Read read) {
  try {
    read();
  } catch (const std::invalid_argument& error) {
    if (typeid(error) != typeid(std::invalid_argument)) throw;
  } catch (const std::runtime_error& error) {
    if (typeid(error) != typeid(std::runtime_error)) throw;
  }
}

// An argument vector as main() receives it: a program name, then one entry per line of `text`
// (a line may be empty; entries cannot hold a line break, as on a real command line they rarely
// do), each ending at its first NUL byte, as a C string does.
class ArgumentLines {
 public:
  explicit ArgumentLines(const std::string& text) : entries_{"program"} {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      entries_.push_back(line.substr(0, line.find('\0')));
      start = end + 1;
    }
    for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
  }

  int count() const { return static_cast<int>(pointers_.size()); }
  const char* const* vector() const { return pointers_.data(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

}  // namespace fuzzing

#endif

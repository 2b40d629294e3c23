#ifndef QUORLIS_TOOLS_RUNNER_INTERNAL_CSV_ROWS_H
#define QUORLIS_TOOLS_RUNNER_INTERNAL_CSV_ROWS_H

// The rows of the text files a recording comes with (the sensors' data.csv, features.csv, a TUM
// ground truth), read field by field; every refusal names the file and line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace euroc {

[[noreturn]] void refuse(const std::string& message);

// "PATH:LINE: ", the start of a refusal of that line.
std::string where(const std::filesystem::path& path, std::size_t line);

// A data row of a CSV file with its line number.
struct CsvRow {
  std::size_t line = 0;
  std::vector<std::string> fields;
};

enum class Separator { COMMA, SPACES };

// The rows of a file, fields separated by commas or by spaces; '#' lines and blank lines are
// skipped. Refuses a row without `columns` fields.
std::vector<CsvRow> readRows(const std::filesystem::path& path, std::size_t columns,
                             Separator separator = Separator::COMMA);

// A nanosecond stamp: a non-negative integer.
std::int64_t parseStamp(const std::filesystem::path& path, const CsvRow& row,
                        const std::string& text);
// A finite number.
double parseNumber(const std::filesystem::path& path, const CsvRow& row, const std::string& text);
// A finite number without a fraction.
int parseInteger(const std::filesystem::path& path, const CsvRow& row, const std::string& text);

}  // namespace euroc

#endif

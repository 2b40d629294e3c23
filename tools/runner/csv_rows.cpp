/*
 * Reads text tables into rows of string fields and turns single fields into checked numbers. A row
 * keeps the line it came from, so a field that fails to parse later can still be reported as
 * "path:line: ". Failures all go through refuse, which throws and does not return.
 */
#include "tools/runner/internal/csv_rows.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include "tools/runner/euroc_runner.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;

// Carriage returns are stripped too, so files with Windows line ends read the same.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

void refuse(const std::string& message) { throw InputError(message); }

std::string where(const fs::path& path, std::size_t line) {
  return path.string() + ":" + std::to_string(line) + ": ";
}

std::vector<CsvRow> readRows(const fs::path& path, std::size_t columns, Separator separator) {
  std::ifstream in(path);
  if (!in) refuse(path.string() + ": cannot open file");
  std::vector<CsvRow> rows;
  std::string text;
  std::size_t line = 0;
  while (std::getline(in, text)) {
    // Counted before blank and '#' lines are skipped, so the number matches the line in the file.
    ++line;
    text = trim(text);
    if (text.empty() || text[0] == '#') continue;
    CsvRow row;
    row.line = line;
    std::stringstream fields(text);
    std::string field;
    if (separator == Separator::COMMA) {
      while (std::getline(fields, field, ',')) row.fields.push_back(trim(field));
    } else {
      while (fields >> field) row.fields.push_back(field);
    }
    if (row.fields.size() != columns) {
      refuse(where(path, line) + "expected " + std::to_string(columns) +
             (separator == Separator::COMMA ? " comma-separated" : " space-separated") +
             " fields, got " + std::to_string(row.fields.size()));
    }
    rows.push_back(std::move(row));
  }
  if (in.bad()) refuse(path.string() + ": read error");
  return rows;
}

std::int64_t parseStamp(const fs::path& path, const CsvRow& row, const std::string& text) {
  std::size_t used = 0;
  long long value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    // Zero never equals the size of a non-empty text, so a failed conversion is refused below, as
    // is trailing text: "12a" uses 2 of 3 characters.
    used = 0;
  }
  if (text.empty() || used != text.size() || value < 0) {
    refuse(where(path, row.line) + "malformed time stamp '" + text + "'");
  }
  return value;
}

double parseNumber(const fs::path& path, const CsvRow& row, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stod accepts "nan" and "inf", hence the finite check.
  if (text.empty() || used != text.size() || !std::isfinite(value)) {
    refuse(where(path, row.line) + "malformed number '" + text + "'");
  }
  return value;
}

// Goes through a double, so "3.0" and "1e2" are accepted as 3 and 100, while "2.5" is refused.
int parseInteger(const fs::path& path, const CsvRow& row, const std::string& text) {
  const double value = parseNumber(path, row, text);
  if (value != std::floor(value)) refuse(where(path, row.line) + "not an integer '" + text + "'");
  return static_cast<int>(value);
}

}  // namespace euroc

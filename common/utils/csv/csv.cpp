/*
 * Turns lists of strings into CSV text and parses such text back into records. Both record writers
 * pass their fields through AppendField, which decides on quoting; the export writer first runs
 * each field through DefuseFormula. ReadAll is a single forward scan with one index and a line
 * counter, and it stops at the first error, returning no records.
 */
#include "common/utils/csv/csv.h"

namespace vek::utils::csv {

namespace {

bool NeedsQuotes(std::string_view field) {
  // Also keeps front() below from being called on an empty view, which is undefined.
  if (field.empty()) return false;
  const char first = field.front();
  if (first == ' ' || first == '\t' || first == '\v' || first == '\f') {
    return true;
  }
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// A decimal number: an optional sign, digits with at most one point (at
// least one digit), an optional exponent.
bool IsPlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      // A second point ends the scan too: "1.2.3" stops at index 3 and fails the length check at
      // the end.
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent needs a digit of its own, so "1e" and "1e+" are not numbers.
    if (i == start) return false;
  }
  // Leftover characters mean more than a number: "-1+1" stops at index 2 of 4 and is treated as a
  // formula.
  return i == s.size();
}

Error ReadError(size_t line, std::string_view what) {
  return Errorf(Code::kInvalidParameter, "csv line {}: {}", line, what);
}

}  // namespace

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string DefuseFormula(std::string_view field) {
  if (field.empty()) return std::string();
  switch (field.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      break;
    default:
      return std::string(field);
  }
  if (IsPlainNumber(field)) return std::string(field);
  return "'" + std::string(field);
}

void AppendExportRecord(std::string& out,
                        const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    // Defusing comes before quoting so that the added apostrophe lands inside the quotes, as part
    // of the field's value.
    AppendField(out, DefuseFormula(fields[i]));
  }
  out += '\n';
}

void AppendRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendField(out, fields[i]);
  }
  out += '\n';
}

Result<std::vector<Record>> ReadAll(std::string_view text) {
  std::vector<Record> records;
  size_t i = 0, line = 1;
  const size_t n = text.size();
  // True at a record end: LF, CRLF or the end of the text.
  auto at_end = [&](size_t p) {
    return p >= n || text[p] == '\n' ||
           (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n');
  };
  while (i < n) {
    if (at_end(i)) {  // a blank line
      // at_end accepts a carriage return only as the first half of CRLF, so stepping by 2 cannot
      // pass the end.
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    // A quoted field can span lines. An unterminated quote or a wrong field count is reported at
    // the line where the record began, the other errors at the line reached.
    const size_t record_line = line;
    Record rec;
    while (true) {
      std::string field;
      // The bound matters after a trailing comma: in "a," the index is already at the end, and an
      // empty last field is added.
      if (i < n && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= n) return ReadError(record_line, "unterminated quote");
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        if (!at_end(i) && text[i] != ',') {
          return ReadError(line, "text after a closing quote");
        }
      } else {
        while (!at_end(i) && text[i] != ',') {
          if (text[i] == '"') return ReadError(line, "stray quote");
          field += text[i++];
        }
      }
      rec.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;  // a record end
    }
    if (i < n) {
      i += text[i] == '\r' ? 2 : 1;
      ++line;
    }
    // The first record sets the width that later ones must match.
    if (!records.empty() && rec.size() != records.front().size()) {
      return ReadError(record_line, "wrong number of fields");
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace vek::utils::csv

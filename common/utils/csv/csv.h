// Comma-separated values: a writer of fields and a strict reader.
//
// Writing: fields joined by ",", records ended by a line feed; a field is
// quoted (inner quotes doubled) only when it holds a comma, a double quote,
// a carriage return or a line feed, or begins with white space. Exports for
// people defuse formula fields first (DefuseFormula).
//
// Reading: records end with LF or CRLF (the last one may lack it); blank
// lines are skipped; a field that begins with a double quote runs to the
// quote that is not doubled and must be followed by a separator, a record
// end or the end of the text; a double quote anywhere in an unquoted field,
// an unterminated quoted field, or a record with another number of fields
// than the first is an error (kInvalidParameter naming the line). Bytes are
// kept as they are (no BOM handling: one at the start lands in the first
// field).
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::utils::csv {

using Record = std::vector<std::string>;

// Appends one field, quoted when it must be.
void AppendField(std::string& out, std::string_view field);
// Appends the fields joined by "," and a line feed.
void AppendRecord(std::string& out, const std::vector<std::string>& fields);

// The field as a file for spreadsheets should hold it: a text that a
// spreadsheet would run as a formula (one beginning with "=", "+", "-", "@",
// a tab or a carriage return) gets a leading "'" as OWASP advises against
// CSV injection, so it shows as the text it is. A plain decimal number
// ("-12.5", "+3", "1e-05") is no formula and stays as it is, so that
// coordinates read back as numbers.
std::string DefuseFormula(std::string_view field);
// AppendRecord of the defused fields: every export meant for people (device
// lists, coordinates, network parameters) writes its records with this.
void AppendExportRecord(std::string& out,
                        const std::vector<std::string>& fields);

// Every record of `text`.
Result<std::vector<Record>> ReadAll(std::string_view text);

}  // namespace vek::utils::csv

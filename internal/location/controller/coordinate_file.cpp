/*
 * Turns device coordinates into CSV text and CSV text back into coordinates keyed by uid. The
 * export walks the sorted coordinate map and joins names by the stored uid, while the import
 * checks row after row and gives up at the first bad one, so a caller gets a full map or an error.
 * Parsing keeps the csr as written; NormaliseCsr is a separate step for the caller to run on the
 * parsed map.
 */
#include "internal/location/controller/coordinate_file.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "common/text/float_text.h"
#include "common/utils/csv/csv.h"
#include "utility/device/uid.h"

namespace vek::location {

namespace {

std::string Upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative char values,
  // which bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string InstallationCase(std::string uid) {
  if (utility::UidUpperCase()) return Upper(std::move(uid));
  std::transform(uid.begin(), uid.end(), uid.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return uid;
}

// A finite decimal number, else 0.
double Lenient(std::string_view s) {
  // std::from_chars does not accept a leading plus, so "+2" would read as 0 without this.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be used up: "1.5m" stops at the m and gives 0. from_chars also accepts
  // "nan" and "inf", hence the finite check.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
    return 0;
  }
  return v;
}

Error Refused(const char* message) {
  return Error(Code::kInvalidParameter, message);
}

}  // namespace

std::string CoordinateNumber(double v) {
  // Negative zero compares equal to 0, so it is written as "0" and not "-0".
  if (v == 0) return "0";
  return text::FloatText(v, text::kGeneralRange);
}

std::string ExportCoordinates(
    const std::map<std::string, DeviceCoordinate>& coordinates,
    const std::map<std::string, ExportDevice>& devices) {
  std::string out;
  utils::csv::AppendExportRecord(
      out, {"uid", "x", "y", "z", "csr", "name", "decimalUid"});
  for (const auto& [uid, c] : coordinates) {
    // Seven fields are there from the start, so a row with gaps still has the header's length; the
    // import refuses rows of unequal length.
    std::vector<std::string> row(7);
    row[0] = Upper(uid);
    if (c.Coords.size() >= 3) {
      for (size_t i = 0; i < 3; ++i) row[1 + i] = CoordinateNumber(c.Coords[i]);
    }
    row[4] = c.Csr;
    if (auto it = devices.find(uid); it != devices.end()) {
      row[5] = it->second.name;
      row[6] = it->second.decimal_uid;
    }
    utils::csv::AppendExportRecord(out, row);
  }
  return out;
}

std::string ExportFileName(std::string_view map_name, int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  // The text is 26 characters and a terminator, which fits the 32 bytes of buf.
  strftime(buf, sizeof buf, "-pos-%y-%m-%d-%H-%M-%S.csv", &tm);
  return std::string(map_name) + buf;
}

Result<std::map<std::string, DeviceCoordinate>> ParseCoordinateFile(
    std::string_view text) {
  auto records = utils::csv::ReadAll(text);
  if (!records) return Refused("file read error");
  std::map<std::string, DeviceCoordinate> out;
  if (records->empty()) return Refused("file content not empty");
  const auto& header = records->front();
  // Columns go by position, so this is the one header name that matters. A fifth column called
  // "other" is ignored.
  const bool has_csr = header.size() > 4 && Upper(header[4]) == "CSR";
  for (size_t i = 1; i < records->size(); ++i) {
    const auto& rec = (*records)[i];
    // The size test comes first because the code below reads rec[0] to rec[3] without further
    // checks.
    if (rec.size() < 4 || rec[0].empty()) {
      return Refused("file content format error");
    }
    if (!utility::CheckUid(rec[0])) return Refused("uid format error");
    DeviceCoordinate c;
    c.Coords = {Lenient(rec[1]), Lenient(rec[2]), Lenient(rec[3])};
    if (has_csr && rec.size() > 4 && !rec[4].empty()) c.Csr = rec[4];
    // Keys are brought to one letter case, so A1B2C3D4E5F6 and a1b2c3d4e5f6 are one device and the
    // later row wins.
    out[InstallationCase(rec[0])] = std::move(c);
  }
  if (out.empty()) return Refused("file content not empty");
  return out;
}

// Works in place in uid order, so after a refusal the entries before the bad one may already be
// rewritten.
Status NormaliseCsr(std::map<std::string, DeviceCoordinate>& devices) {
  for (auto& [uid, c] : devices) {
    if (c.Csr.empty()) continue;
    if (Upper(c.Csr) != kCsrWgs84) {
      return Errorf(Code::kInvalidParameter, "not support csr {}", c.Csr);
    }
    c.Csr = kCsrWgs84;
  }
  return OkStatus();
}

}  // namespace vek::location

// The coordinate files of a map's devices: the CSV export and the parse of
// an uploaded CSV file for the coordinate import.
//
// Export: header "uid,x,y,z,csr,name,decimalUid", then one row per device
// with a stored coordinate, in uid order: the uid in upper case, the three
// numbers (all three empty when the coordinate has fewer than three), the
// csr as stored, the device's name and decimal uid. Numbers are the
// shortest text that reads back to the same double, in exponent form with
// at least two exponent digits below 1e-4 and from 1e21 (1.5, -0.25, 0,
// 1e-05, 1e+21). UTF-8 without BOM, LF line ends.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "internal/location/model/map_device.h"

namespace vek::location {

// The name and decimal uid of a device in the export.
struct ExportDevice {
  std::string name;
  std::string decimal_uid;
};

std::string CoordinateNumber(double v);

// The export file's text; devices missing from `devices` get empty fields.
std::string ExportCoordinates(
    const std::map<std::string, DeviceCoordinate>& coordinates,
    const std::map<std::string, ExportDevice>& devices);

// "<map name>-pos-yy-mm-dd-HH-MM-SS.csv" of `unix_sec` in local time.
std::string ExportFileName(std::string_view map_name, int64_t unix_sec);

// The coordinates of an import file by uid (in the installation's letter
// case; a later row of a uid replaces an earlier one). Columns by position:
// uid, x, y, z, and csr when the header's fifth field is "csr" in any case.
// Numbers that are not finite decimals read as 0. Refusals, all
// kInvalidParameter, in this order: "file read error" (bad quoting, rows of
// unequal length), "file content format error" (a row of fewer than four
// fields or without uid), "uid format error" (not 6 or 8 bytes of hex),
// "file content not empty" (no row after the header).
Result<std::map<std::string, DeviceCoordinate>> ParseCoordinateFile(
    std::string_view text);

// Every non-empty csr must read "WGS84" in any letter case and becomes
// "WGS84"; otherwise kInvalidParameter "not support csr <csr as sent>".
Status NormaliseCsr(std::map<std::string, DeviceCoordinate>& devices);

}  // namespace vek::location

/*
 * Checks the CSV export, the file name, the import and the csr rule against literal texts and
 * values, then sends exported text back through the import to show that the two agree. The tests
 * touch process-wide state, namely the TZ variable and the uid letter-case mode, so those that
 * depend on it set it first.
 */
#include "internal/location/controller/coordinate_file.h"

#include <gtest/gtest.h>

#include "utility/device/uid.h"

namespace vek::location {
namespace {

constexpr char kHeader[] = "uid,x,y,z,csr,name,decimalUid\n";

TEST(CoordinateFileTest, ExportRowsAndNumbers) {
  const std::map<std::string, DeviceCoordinate> coords = {
      {"a1b2c3d4e5f6", {{1.5, 2, 0}, ""}},
      {"000000000001", {{-0.25, 1e-5, 1e21}, "WGS84"}},
      {"0000000000ff", {{1, 2}, ""}},  // fewer than three values
  };
  const std::map<std::string, ExportDevice> devices = {
      {"a1b2c3d4e5f6", {"Hall, east", "123"}}};
  // Rows follow uid order, not the order of the literal above. The ff device has two values, so
  // its numbers stay empty, and the comma in the name forces quotes.
  EXPECT_EQ(ExportCoordinates(coords, devices),
            std::string(kHeader) +
                "000000000001,-0.25,1e-05,1e+21,WGS84,,\n"
                "0000000000FF,,,,,,\n"
                "A1B2C3D4E5F6,1.5,2,0,,\"Hall, east\",123\n");
  EXPECT_EQ(ExportCoordinates({}, devices), kHeader);
  EXPECT_EQ(CoordinateNumber(-0.0), "0");
  EXPECT_EQ(CoordinateNumber(0.0001), "0.0001");
  // The sum is not the double nearest to 0.3, so it takes 17 digits to read back the same.
  EXPECT_EQ(CoordinateNumber(0.1 + 0.2), "0.30000000000000004");
}

TEST(CoordinateFileTest, FileNameInLocalTime) {
  // localtime_r need not look at TZ again by itself, so a tzset call follows each change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ExportFileName("Hall", 1714571109),
            "Hall-pos-24-05-01-13-45-09.csv");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // The same instant is eight hours later on the Shanghai clock: 13:45:09 becomes 21:45:09.
  EXPECT_EQ(ExportFileName("Hall", 1714571109),
            "Hall-pos-24-05-01-21-45-09.csv");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(CoordinateFileTest, ImportCases) {
  // The wanted keys below are in lower case, so the mode must not be upper case here.
  utility::testing::ResetUidCaseMode();
  const struct {
    std::string text;
    std::string error;  // empty: accepted
    std::map<std::string, DeviceCoordinate> want;
  } cases[] = {
      {"uid,x,y,z\nA1B2C3D4E5F6,1,2,3\n",
       "",
       {{"a1b2c3d4e5f6", {{1, 2, 3}, ""}}}},
      {"uid,x,y,z,Csr\na1b2c3d4e5f6,1,2,3,wgs84\r\n",
       "",
       {{"a1b2c3d4e5f6", {{1, 2, 3}, "wgs84"}}}},
      {"uid,x,y,z,other\na1b2c3d4e5f6,1,2,3,wgs84\n",
       "",
       {{"a1b2c3d4e5f6", {{1, 2, 3}, ""}}}},
      {"uid,x,y,z\na1b2c3d4e5f6,abc,nan,inf\n",
       "",
       {{"a1b2c3d4e5f6", {{0, 0, 0}, ""}}}},
      {"uid,x,y,z\na1b2c3d4e5f6,1,1,1\nA1B2C3D4E5F6,+2,-3e2,0.5\n",
       "",
       {{"a1b2c3d4e5f6", {{2, -300, 0.5}, ""}}}},
      {"\xEF\xBB\xBFuid,x,y,z\n0102030405060708,1,2,3\n",
       "",
       {{"0102030405060708", {{1, 2, 3}, ""}}}},
      {"uid,x,y,z\n", "file content not empty", {}},
      {"", "file content not empty", {}},
      {"uid,x,y\na1b2c3d4e5f6,1,2\n", "file content format error", {}},
      {"uid,x,y,z\n,1,2,3\n", "file content format error", {}},
      {"uid,x,y,z\nxyz,1,2,3\n", "uid format error", {}},
      {"uid,x,y,z\na1b2c3d4e5,1,2,3\n", "uid format error", {}},
      {"uid,x,y,z\na1b2c3d4e5f6,1,2\n", "file read error", {}},
      {"uid,x,y,z\na1b2\"c3,1,2,3\n", "file read error", {}},
  };
  for (const auto& c : cases) {
    // Puts the CSV text of the failing case into the test output.
    SCOPED_TRACE(c.text);
    auto got = ParseCoordinateFile(c.text);
    if (c.error.empty()) {
      // An assert, not an expect, so that a refused result is not dereferenced on the next line.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::kInvalidParameter);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(CoordinateFileTest, ExportFileImportsUnchanged) {
  utility::testing::ResetUidCaseMode();
  const std::map<std::string, DeviceCoordinate> coords = {
      {"a1b2c3d4e5f6", {{1.5, 2, 0}, ""}},
      {"0102030405060708", {{120.123456789, 30.5, 1e-7}, "WGS84"}},
  };
  // The BOM stands for a file saved again by another program. The export writes uids in upper case
  // and the import lowers them again, so the keys can match.
  auto back =
      ParseCoordinateFile("\xEF\xBB\xBF" + ExportCoordinates(coords, {}));
  ASSERT_TRUE(back) << back.error().message;
  // The doubles are compared exactly, which holds because the export writes text that reads back
  // to the same value, 1e-7 included.
  EXPECT_EQ(*back, coords);
}

TEST(CoordinateFileTest, CsrMustBeWgs84) {
  std::map<std::string, DeviceCoordinate> d = {{"a", {{1, 2, 3}, "wgs84"}},
                                               {"b", {{1, 2, 3}, ""}}};
  ASSERT_TRUE(NormaliseCsr(d));
  EXPECT_EQ(d["a"].Csr, "WGS84");
  EXPECT_EQ(d["b"].Csr, "");
  // The message must quote "utm" as sent, not the upper-case form used for the comparison.
  d["c"] = {{1, 2, 3}, "utm"};
  auto st = NormaliseCsr(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_EQ(st.error().message, "not support csr utm");
}

}  // namespace
}  // namespace vek::location

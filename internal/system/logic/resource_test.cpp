/*
 * Runs sResource against a temporary database and a data directory inside that database's own
 * temporary folder, so row and file can be checked together. Uploads go through the resource
 * object; the row is then read back through the same ResourceDao and the file is looked up on
 * disk. Load is also given hand-written rows, for source forms that Upload does not write. The
 * quota test builds a second sResource over the same dao and directory, because the fixture's one
 * has no config and therefore no quota.
 */
#include "internal/system/logic/resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/system/dao/config_dao.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"
#include "internal/system/model/resource_file.h"

namespace vek::system {
namespace {

namespace fs = std::filesystem;

// Reads from the stream's current position to its end. An empty stream gives "": inserting no
// characters only sets the fail bit on `s`, which str() ignores.
std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Member order matters: dao_ is built from db_ and clock_, and resource_ from dao_, data_ and
// clock_. resource_ keeps a reference to clock_, so the clock must also be destroyed after it.
class ResourceTest : public ::testing::Test {
 protected:
  ResourceTest()
      : dao_(std::make_shared<dao::ResourceDao>(db_.conn(), clock_)),
        data_((db_.dir().path() / "data").string()),
        resource_(dao_, data_, clock_) {}

  Result<AddFileOutput> Upload(const std::string& content,
                               const std::string& name) {
    return resource_.Upload(ctx_,
                            {File::FromString(content, name, "", clock_)});
  }
  std::string Src(const std::string& key) {
    return (*dao_->Load(ctx_, key))->src;
  }

  FakeClock clock_;
  Context ctx_;
  ::vek::testing::SchemaDb db_{ddl::SystemTables()};
  std::shared_ptr<dao::ResourceDao> dao_;
  std::string data_;
  sResource resource_;
};

TEST_F(ResourceTest, UploadKeepsTheExtensionCaseAndLoadOpensTheFile) {
  auto up = Upload("png bytes", "Photo.PNG");
  ASSERT_TRUE(up) << up.error().ToString();
  EXPECT_TRUE(std::regex_match(up->key, std::regex("[a-z0-9]{32}")));
  EXPECT_EQ(up->url, "/api/v1/resources/" + up->key + ".PNG");

  const std::string src = Src(up->key);
  // The matches point into `src`, which therefore has to be a named string that outlives `m`.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      src, m, std::regex(R"(file://server/upload/(\d{8})/([a-z0-9]+)\.PNG)")))
      << src;
  const fs::path stored = fs::path(data_) / "server" / "upload" / m[1].str() /
                          (m[2].str() + ".PNG");
  ASSERT_TRUE(fs::exists(stored));

  auto loaded = resource_.Load(ctx_, {up->key});
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->record && loaded->record->file);
  EXPECT_EQ(loaded->record->url, up->url);
  EXPECT_EQ(fs::path(loaded->record->file->path), stored);
  EXPECT_EQ(ReadAll(*loaded->record->file->stream), "png bytes");
}

TEST_F(ResourceTest, UploadWithoutOrWithAnUnsafeExtensionHasNoDot) {
  // After the last dot the second name has "/escape" and the third "<script>". Neither text may
  // reach the url or the stored path, so both are treated like "README", which has no dot.
  for (const char* name : {"README", "../../../escape", "x.<script>"}) {
    SCOPED_TRACE(name);
    auto up = Upload("text", name);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->url, "/api/v1/resources/" + up->key);
    const std::string src = Src(up->key);
    EXPECT_TRUE(std::regex_match(
        src, std::regex(R"(file://server/upload/\d{8}/[a-z0-9]+)")))
        << src;
  }
  // Nothing was written outside the upload directory.
  EXPECT_FALSE(fs::exists(db_.dir().path() / "escape"));
}

TEST_F(ResourceTest, LoadOutcomes) {
  // Both legacy rows are cut after "data/upload/", and the remaining "20230102/old.png" is looked
  // up here, under server/upload. One file thus serves the Windows and the Unix form.
  const fs::path day = fs::path(data_) / "server" / "upload" / "20230102";
  fs::create_directories(day);
  // The temporary stream is closed at the end of the statement, so the text is on disk before Load
  // reads it.
  std::ofstream(day / "old.png") << "legacy";
  std::ofstream(fs::path(data_) / "rel.txt") << "relative";
  const struct {
    const char* key;
    const char* src;  // nullptr: no row
    bool record;
    bool file;
    Code code;  // kOk: success
    const char* content;
  } cases[] = {
      {"absent", nullptr, false, false, Code::kOk, ""},
      {"web", "http://example.com/x.png", true, false, Code::kOk, ""},
      {"legacy",
       "file://C:\\Program Files\\tool\\data\\upload\\20230102\\old.png", true,
       true, Code::kOk, "legacy"},
      {"legacyunix", "file:///opt/old/data/upload/20230102/old.png", true, true,
       Code::kOk, "legacy"},
      {"relative", "file://rel.txt", true, true, Code::kOk, "relative"},
      {"missing", "file://server/upload/20230102/none.png", false, false,
       Code::kInvalidConfiguration, ""},
      {"escape", "file://../../../etc/passwd", false, false,
       Code::kInvalidConfiguration, ""},
      {"legacyescape", "file:///x/data/upload/../../../etc/passwd", false,
       false, Code::kInvalidConfiguration, ""},
  };
  // "absent" gets no row on purpose: an unknown key is a success without a record, whereas a row
  // whose file is missing is an error.
  for (const auto& c : cases) {
    if (c.src) {
      ASSERT_TRUE(dao_->Insert(ctx_, {c.key, c.src}));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = resource_.Load(ctx_, {c.key});
    if (c.code != Code::kOk) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(out) << out.error().ToString();
    ASSERT_EQ(out->record.has_value(), c.record);
    if (!c.record) continue;
    // A web address yields a record without a file, since there is nothing on disk to open.
    ASSERT_EQ(out->record->file.has_value(), c.file);
    if (c.file) {
      EXPECT_EQ(ReadAll(*out->record->file->stream), c.content);
    }
  }

  // "legacy" loaded correctly above, so the failure can only come from the injected fault. Load
  // must report it as kInternalError, neither passing on the database code nor answering as if the
  // key were unknown.
  db_.conn()->InjectFault({1, "system_resource", Code::kDbOperationError});
  auto failed = resource_.Load(ctx_, {"legacy"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
}

// The upload folder's quota refuses what would pass it, before writing when
// the size is known and after (taking the file back) when it is not; Remove
// takes back a refused request's upload, row and file.
TEST_F(ResourceTest, UploadQuotaAndRemove) {
  auto config = std::make_shared<sConfig>(
      std::make_shared<dao::ConfigDao>(db_.conn(), clock_),
      cache::Cache(cache::AdapterMemory::Create(clock_, false)));
  sResource limited(dao_, data_, clock_, config);
  ASSERT_TRUE(limited.Init(ctx_));
  auto quota = config->LoadConfig(ctx_, {kUploadQuotaKey});
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->value, (Json{{"maxMegabytes", kDefaultUploadQuotaMiB}}));
  ASSERT_TRUE(
      config->UpsetConfig(ctx_, {kUploadQuotaKey, Json{{"maxMegabytes", 1}}}));
  // 600 KiB is 614400 bytes. Under the 1 MiB quota (1048576 bytes) one such file fits, but two
  // (1228800) do not.
  const std::string part(600 << 10, 'x');
  // `size` is only the declared size; the content is always `part`. -1 means that the size is not
  // known in advance.
  const auto upload = [&](int64_t size) {
    return limited.Upload(ctx_,
                          {File::FromString(part, "a.bin", "", clock_), size});
  };
  // Counts regular files at any depth; directories add 0. With the error_code overloads a missing
  // folder ends the loop with a count of 0 instead of throwing.
  const auto files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(data_) / "server", ec),
         end;
         !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file();
    }
    return n;
  };
  auto first = upload(static_cast<int64_t>(part.size()));
  ASSERT_TRUE(first) << first.error().ToString();
  for (int64_t size : {static_cast<int64_t>(part.size()), int64_t{-1}}) {
    SCOPED_TRACE(size);
    auto refused = upload(size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::kOperationFailed);
    EXPECT_TRUE(refused.error().message.starts_with(
        "upload quota reached: the upload folder holds "))
        << refused.error().message;
    // Still only the first upload: with size -1 the refused content had been written and must have
    // been deleted again.
    EXPECT_EQ(files(), 1u);
  }
  ASSERT_TRUE(limited.Remove(ctx_, first->key));
  EXPECT_EQ(files(), 0u);
  auto gone = limited.Load(ctx_, {first->key});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->record);
  EXPECT_TRUE(limited.Remove(ctx_, first->key));  // unknown now: no error
  // Removing the first file freed its bytes, so an upload of unknown size fits again without any
  // reset of the quota.
  EXPECT_TRUE(upload(-1));
  // 0 switches the quota off.
  ASSERT_TRUE(
      config->UpsetConfig(ctx_, {kUploadQuotaKey, Json{{"maxMegabytes", 0}}}));
  // `limited` was built before the setting changed, so the new value must be picked up at upload
  // time. The folder ends with three files, 1843200 bytes, well past the former 1 MiB.
  EXPECT_TRUE(upload(-1));
  EXPECT_TRUE(upload(-1));
  EXPECT_EQ(files(), 3u);
}

}  // namespace
}  // namespace vek::system

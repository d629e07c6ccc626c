/*
 * Checks that the client message carries only the plain kind of a failure and that the detail ends
 * up in the cause. The first test covers PlainCause alone, by error category; the second covers
 * the WithPlainCause overloads, first with a real file system failure and then with a table of
 * fixed errors.
 */
#include "common/core/cause.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

namespace vek {
namespace {

TEST(PlainCauseTest, SystemErrorsInPlainWordsAndNothingElse) {
  const struct {
    std::error_code ec;
    std::string plain;
  } cases[] = {
      {std::error_code(ENOSPC, std::system_category()),
       "No space left on device"},
      {std::error_code(EACCES, std::generic_category()), "Permission denied"},
      {std::make_error_code(std::errc::no_such_file_or_directory),
       "No such file or directory"},
      // Another category's text may be a library's own.
      {std::make_error_code(std::future_errc::no_state), "Unknown Error"},
      {std::error_code(), ""},
  };
  for (const auto& c : cases) {
    // Names the failing row by the category's own text, which for the future_errc row differs from
    // the expected "Unknown Error".
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(PlainCause(c.ec), c.plain);
  }
  EXPECT_EQ(PlainCause(EROFS), "Read-only file system");
}

TEST(PlainCauseTest, MessageNamesTheKindAndTheLogKeepsThePath) {
  std::error_code ec;
  // procfs refuses new directories, even for root, so this fails without any set-up. The error it
  // gives isn't spelled out: the expected message below is built from PlainCause(ec).
  std::filesystem::create_directories("/proc/vek-no-such/dir", ec);
  ASSERT_TRUE(ec);
  const std::string full = "create /proc/vek-no-such/dir: " + ec.message();
  Error e = WithPlainCause(Code::kOperationFailed, "", ec, full);
  EXPECT_EQ(e.code, Code::kOperationFailed);
  EXPECT_EQ(e.message, "Operation Failed: " + PlainCause(ec));
  // The path is in `full`, passed as the cause, so finding it in the message would mean that log
  // detail reached the client.
  EXPECT_EQ(e.message.find("/proc"), std::string::npos);
  EXPECT_EQ(e.cause, full);

  // The rows differ in where the cause comes from: given by the caller, filled in from the errno,
  // empty because there is no error, or the inner error's message and cause joined.
  const struct {
    Error got;
    std::string message;
    std::string cause;
  } cases[] = {
      {WithPlainCause(Code::kInternalError, "create temp zip file a.zip",
                      ENOSPC, "/data/record/a-x.zip: No space left on device"),
       "create temp zip file a.zip: No space left on device",
       "/data/record/a-x.zip: No space left on device"},
      // Without a cause of its own the log gets the system's text.
      {WithPlainCause(Code::kOperationFailed, "create record file failed",
                      EACCES),
       "create record file failed: Permission denied", "Permission denied"},
      {WithPlainCause(Code::kOperationFailed, "read record status failed",
                      std::error_code()),
       "read record status failed", ""},
      // An inner coded error: its client message is the plain cause.
      {WithPlainCause(Code::kOperationFailed, "",
                      Error(Code::kOperationFailed, "process start failed",
                            "/bin/x.exe: Permission denied")),
       "Operation Failed: process start failed",
       "process start failed: /bin/x.exe: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.got.message, c.message);
    EXPECT_EQ(c.got.cause, c.cause);
  }
}

}  // namespace
}  // namespace vek

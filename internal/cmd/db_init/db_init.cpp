/*
 * Places the database at start-up and then migrates it. DbInit turns the configured link into a
 * node with an absolute file path and the effective passphrase, and installs it as the
 * process-wide default; the migrations read that default, so DbInit must come first. DbInit opens
 * no connection, so a wrong passphrase shows up only in the migrations, which log it and retry.
 */
#include "internal/cmd/db_init/db_init.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config/config.h"
#include "common/core/log.h"
#include "common/core/stop.h"
#include "common/db/node.h"
#include "internal/cmd/db_init/tables.h"
#include "internal/system/model/ddl/tables.h"
#include "utility/options/options.h"

namespace vek::cmd {

namespace fs = std::filesystem;

namespace {

// Removes the newline that editors leave at the end of a key file: "from-file\n" becomes
// "from-file". Blanks at the start or inside are kept as part of the key.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' ||
                        s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

// The mode is checked before the content is read: 0640 leaves the group bit 040 and is refused,
// 0600 leaves nothing. stat follows a symbolic link, so the mode of its target counts. Errors
// carry the path, never the content.
Result<std::string> ReadKeyFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Error(Code::kInvalidConfiguration,
                 "database key file cannot be read", path);
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error(Code::kSecurityReason,
                 "database key file must be readable only by its owner", path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error(Code::kInvalidConfiguration,
                 "database key file cannot be read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string key = TrimEnd(ss.str());
  if (key.empty())
    return Error(Code::kInvalidConfiguration, "database key file is empty",
                 path);
  return key;
}

}  // namespace

std::string ChooseDbDir(const PlacementInputs& in) {
  // Only the exact value "debug" counts; an env such as "remote" falls through to the working
  // directory.
  if (in.env == "debug" || in.has_data_path || in.as_service)
    return in.server_path;
  return (fs::path(in.working_dir) / "data" / "server").string();
}

Result<std::optional<std::string>> DbKeyOverride() {
  // A variable set to the empty string counts as unset. When this one is set, the key file is not
  // even looked at.
  if (const char* k = std::getenv(kDbKeyEnv); k != nullptr && *k != '\0') {
    return std::optional<std::string>(k);
  }
  if (const char* f = std::getenv(kDbKeyFileEnv); f != nullptr && *f != '\0') {
    ASSIGN_OR_RETURN(std::string key, ReadKeyFile(f));
    return std::optional<std::string>(std::move(key));
  }
  return std::optional<std::string>();
}

Status DbInit(const Context& ctx, bool as_service) {
  std::string link = config::String(ctx, "database.default.link");
  if (link.empty())
    return Error(Code::kMissingConfiguration,
                 "database.default.link is not set");
  ASSIGN_OR_RETURN(db::Node node, db::ParseLink(link));
  if (node.type == "sqlite") {
    std::error_code ec;
    PlacementInputs in{
        options::GetEnv(ctx), options::Lookup(ctx, "data.path").has_value(),
        as_service, options::GetServerPath(ctx), fs::current_path(ec).string()};
    // An absolute file in the link replaces the chosen directory, because that is how `/` joins
    // paths.
    fs::path file = fs::absolute(fs::path(ChooseDbDir(in)) / node.file, ec)
                        .lexically_normal();
    // An existing directory is no error, so later starts pass here too.
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      return Error(Code::kOperationFailed,
                   fmt::format("mkdir db path failed, err = {}", ec.message()),
                   file.parent_path().string());
    }
    node.file = file.string();
    ASSIGN_OR_RETURN(std::optional<std::string> key, DbKeyOverride());
    // Replaces the passphrase of the link; without an override the link's own stays in force.
    if (key) node.SetParam(db::kKeyParam, std::move(*key));
  }
  db::SetDefaultNode(std::move(node));
  return OkStatus();
}

bool WaitOrStop(std::chrono::milliseconds d) { return WaitForStop(d); }

// Only a failed connection or migration is retried. A missing default node returns at once, since
// waiting would not place it. The node is read again in each round, and `wait` is called only
// after a failure, so a first success never waits.
Status MigrateUntilDone(const Context& ctx,
                        const std::vector<db::Table>& tables,
                        const RetryWait& wait) {
  for (;;) {
    auto node = db::DefaultNode();
    if (!node) return Error(Code::kMissingConfiguration, "database not placed");
    auto conn = db::InitDb(*node);
    if (!conn) {
      VLOG_ERROR("InitDbWithConfig failed, err = {}", conn.error());
    } else {
      // The connection closes at the end of this attempt.
      auto st = db::AutoMigrate(**conn, ctx, tables);
      if (st) return OkStatus();
      VLOG_ERROR("AutoMigrate failed, err = {}", st.error());
    }
    if (wait(std::chrono::seconds(1))) {
      return Error(Code::kOperationFailed, "database migration stopped");
    }
  }
}

Status DoSystemAutoMigrate(const Context& ctx, const RetryWait& wait) {
  return MigrateUntilDone(ctx, {system::ddl::ConfigTable()}, wait);
}

// The table list is taken once per call and used for all attempts, so modules must have added
// their tables before.
Status DoBusinessAutoMigrate(const Context& ctx, const RetryWait& wait) {
  return MigrateUntilDone(ctx, BusinessTables(), wait);
}

}  // namespace vek::cmd

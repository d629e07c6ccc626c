// Placement of the database file and the two start-up migrations.
//
// The passphrase comes from the "_pragma_key" parameter of the configured
// link unless the operator overrides it: the environment variable VEK_DB_KEY,
// else the file named by VEK_DB_KEY_FILE (which must be readable by its owner
// only). Changing it for an existing file makes every migration attempt fail:
// there is no re-keying. The passphrase never appears in a log line or an
// error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/schema.h"

namespace vek::cmd {

inline constexpr char kDbKeyEnv[] = "VEK_DB_KEY";
inline constexpr char kDbKeyFileEnv[] = "VEK_DB_KEY_FILE";

// What decides the directory of the database file.
struct PlacementInputs {
  std::string env;             // the configuration value "env"
  bool has_data_path = false;  // the option "data.path" was given
  bool as_service = false;     // the program runs as a system service
  std::string server_path;     // <data>/server
  std::string working_dir;     // the current directory
};

// <server_path> for a debug env, a given data path or a service run;
// otherwise <working_dir>/data/server.
std::string ChooseDbDir(const PlacementInputs& in);

// The operator's passphrase override, nullopt when none is set.
// kSecurityReason when the key file is readable by group or others;
// kInvalidConfiguration when it cannot be read or is empty.
Result<std::optional<std::string>> DbKeyOverride();

// Places the database: reads "database.default.link", joins the chosen
// directory and the link's file, creates that directory, applies the
// passphrase override and installs the node as the process-wide default.
// For a link of another type than "sqlite" only the node is installed.
// Errors: kMissingConfiguration / kInvalidConfiguration for the link;
// kOperationFailed "mkdir db path failed, err = ..." when the directory
// cannot be created; those of DbKeyOverride. Any error stops the start-up.
Status DbInit(const Context& ctx, bool as_service);

// Waits between attempts; returns true when the process is told to stop.
using RetryWait = std::function<bool(std::chrono::milliseconds)>;
// Waits on the process stop signal.
bool WaitOrStop(std::chrono::milliseconds d);

// Opens a connection of its own from the default node and migrates `tables`,
// retrying every second until it succeeds. Each failure is logged
// ("InitDbWithConfig failed, err = ..." or "AutoMigrate failed, err = ...").
// Returns OK after success, kOperationFailed when told to stop first.
Status MigrateUntilDone(const Context& ctx,
                        const std::vector<db::Table>& tables,
                        const RetryWait& wait = WaitOrStop);

// "system_config", at every start.
Status DoSystemAutoMigrate(const Context& ctx,
                           const RetryWait& wait = WaitOrStop);
// Every business table (see tables.h), when the program version changed.
Status DoBusinessAutoMigrate(const Context& ctx,
                             const RetryWait& wait = WaitOrStop);

}  // namespace vek::cmd

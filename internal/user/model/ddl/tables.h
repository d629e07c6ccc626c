// The table definitions of the users and the logged-out tokens, for the
// business migration that the composition root runs.
#pragma once

#include <vector>

#include "common/db/schema.h"

namespace vek::user::ddl {

// The table "user".
db::Table UserModel();
// The table "user_logout_token".
db::Table LogoutTokenModel();

// All of them in migration order: user, logout token.
std::vector<db::Table> UserTables();

}  // namespace vek::user::ddl

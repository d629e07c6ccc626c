// The link and device-log tables (`iot_device_link`, `iot_device_log`).
//
// A link is undirected and stored once: the lesser uid (byte order, as
// std::string compares and as SQLite's BINARY collation orders) in
// `from_uid`, the greater in `to_uid`; a pair of equal uids has that uid in
// both. `param` and `properties` hold the two documents as JSON text, an
// absent document as the literal null; read back, "" and null are null.
//
// Like the rest of the persistence every operation joins the transaction the
// context carries and returns the database layer's error unchanged;
// documents holding a NaN or an infinity fail with kInvalidParameter before
// any statement. Thread-safe: the connection serialises statements.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/device.h"

namespace vek::iot::rdbms {

// Each pair lesser uid first; a pair seen before (in either order) is
// dropped whatever its documents.
std::vector<model::Link> NormaliseLinks(const std::vector<model::Link>& links);

// The links with `from_uid` or `to_uid` in `uids`; none and no query for no
// uids.
Result<std::vector<model::Link>> QueryLinks(
    const Daos& daos, const Context& ctx, const std::vector<std::string>& uids);
// Normalises, then one upsert on (`from_uid`, `to_uid`) replacing both
// documents; nothing for no links.
Status UpsetLinks(const Daos& daos, const Context& ctx,
                  const std::vector<model::Link>& links);
// In one transaction: deletes every link of each key of `links`, then writes
// the pairs listed under it (ordered, not normalised: a pair listed under
// both its devices is written twice and the later write holds).
Status UpdateLinksForDevice(
    const Daos& daos, const Context& ctx,
    const std::map<std::string, std::map<std::string, model::LinkParam>>&
        links);
// In one transaction: deletes the links of `uids` (when any), then upserts
// the normalised `links` (when any).
Status DeleteAndAddLinks(const Daos& daos, const Context& ctx,
                         const std::vector<std::string>& uids,
                         const std::vector<model::Link>& links);
// Deletes the normalised pairs in one statement. No links: kInvalidOperation
// and no statement.
Status DeleteLinks(const Daos& daos, const Context& ctx,
                   const std::vector<model::Link>& links);

// Inserts one log row; empty texts and zero numbers are left to the column
// defaults.
Status AddLog(const Daos& daos, const Context& ctx,
              const model::AddDeviceLogInput& in);
// Conditions only for the given filters (times > 0, texts not empty, kind >
// 0), newest first, paged when the page size is > 0; the total ignores
// paging. The kind is not returned.
Result<model::SearchDeviceLogOutput> SearchLog(
    const Daos& daos, const Context& ctx,
    const model::SearchDeviceLogInput& in);
// Deletes the rows with `time` <= `before` (Unix seconds).
Status DeleteLogBefore(const Daos& daos, const Context& ctx, int64_t before);

}  // namespace vek::iot::rdbms

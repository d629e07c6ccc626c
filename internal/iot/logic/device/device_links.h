// DeviceLinks: the undirected radio links between devices placed on maps.
// A link is stored once with the lesser uid (byte order) in `from_uid`;
// documents are JSON text, an absent one the literal null.
//
// Errors: QueryLinks and UpsetLinks return the persistence's error unchanged;
// UpdateLinksForDevice, DeleteAndAddLinks and DeleteLinks return
// kInternalError (50) wrapping it. The replacing operations run in one
// transaction: after a failure no link was deleted or added.
//
// Thread-safe: the connection serialises statements.
#pragma once

#include <memory>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/link.h"

namespace vek::iot::device {

class DeviceLinks {
 public:
  explicit DeviceLinks(std::shared_ptr<rdbms::Rdbms> rdbms)
      : rdbms_(std::move(rdbms)) {}

  // The links touching any of the uids; none (and no query) for no uids.
  Result<model::QueryLinksOutput> QueryLinks(const Context& ctx,
                                             const model::QueryLinksInput& in);
  // Inserts the links or replaces the documents of existing ones; a pair
  // given twice (either order) keeps its first documents.
  Status UpsetLinks(const Context& ctx, const model::UpsetLinksInput& in);
  // Replaces every link of each listed device.
  Status UpdateLinksForDevice(const Context& ctx,
                              const model::UpdateLinksForDeviceInput& in);
  // Deletes the links of the uids and adds the links.
  Status DeleteAndAddLinks(const Context& ctx,
                           const model::DeleteAndAddLinksInput& in);
  // Deletes the given links in one statement; an empty list is refused with
  // kInternalError (50) and deletes nothing.
  Status DeleteLinks(const Context& ctx, const model::DeleteLinksInput& in);

 private:
  std::shared_ptr<rdbms::Rdbms> rdbms_;
};

}  // namespace vek::iot::device

// Data access of the dictionary tables "system_dict" and "system_dict_item".
// Errors are those of the database wrapper, unchanged. Thread-safe: the
// connection serialises use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/db/connection.h"
#include "internal/system/model/dict.h"

namespace vek::system::dao {

class DictDao {
 public:
  explicit DictDao(std::shared_ptr<db::Connection> conn,
                   const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts the dictionary; an existing code leaves the stored row as it is.
  Status Insert(const Context& ctx, const Dict& d);
  // Sets name and describe of the row with d.code.
  Status Update(const Context& ctx, const Dict& d);
  Status Delete(const Context& ctx, const std::string& code);
  // nullopt when the code is not stored.
  Result<std::optional<Dict>> Load(const Context& ctx, const std::string& code);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

class DictItemDao {
 public:
  explicit DictItemDao(std::shared_ptr<db::Connection> conn,
                       const Clock& clock = DefaultClock())
      : conn_(std::move(conn)), clock_(clock) {}

  // Inserts the item; an existing (code, value) leaves the stored row as it is.
  Status Insert(const Context& ctx, const DictItem& item);
  // Sets label and order of the item (code, value).
  Status Update(const Context& ctx, const DictItem& item);
  Status Delete(const Context& ctx, const std::string& code,
                const std::string& value);
  Status DeleteByCode(const Context& ctx, const std::string& code);
  // The items of `code` in ascending "order", ties in insertion order.
  Result<std::vector<DictItem>> ListByCode(const Context& ctx,
                                           const std::string& code);
  // The label of (code, value); nullopt when there is no such item.
  Result<std::optional<std::string>> Label(const Context& ctx,
                                           const std::string& code,
                                           const std::string& value);

 private:
  std::shared_ptr<db::Connection> conn_;
  const Clock& clock_;
};

}  // namespace vek::system::dao

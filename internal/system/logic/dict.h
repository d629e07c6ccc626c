// sDict: the dictionaries over their two DAOs. Stateless; thread-safe.
#pragma once

#include <memory>

#include "common/db/connection.h"
#include "internal/service/dict.h"
#include "internal/system/dao/dict_dao.h"

namespace vek::system {

class sDict final : public IDict {  // NOLINT(readability-identifier-naming)
 public:
  // `conn` is the connection the DAOs use; it bounds the transaction of Delete.
  sDict(std::shared_ptr<db::Connection> conn,
        std::shared_ptr<dao::DictDao> dicts,
        std::shared_ptr<dao::DictItemDao> items)
      : conn_(std::move(conn)),
        dicts_(std::move(dicts)),
        items_(std::move(items)) {}

  // An existing code keeps its first name and remark, and the call still succeeds.
  Status Add(const Context& ctx, const AddDictInput& in) override;
  // The pair of code and value identifies an item; adding an existing pair changes nothing and
  // succeeds.
  Status AddItem(const Context& ctx, const AddDictItemInput& in) override;
  Status Delete(const Context& ctx, const DeleteDictInput& in) override;
  Status DeleteItem(const Context& ctx, const DeleteDictItemInput& in) override;
  // An unknown code gives success with a default Dict and no records, so callers must look at the
  // result and not only at the status.
  Result<LoadDictOutput> Load(const Context& ctx,
                              const LoadDictInput& in) override;
  // An unknown pair gives an empty label, which looks the same as an item whose label is empty.
  Result<LoadDictLabelOutput> LoadLabel(const Context& ctx,
                                        const LoadDictLabelInput& in) override;
  // The map is left unset, not empty, when the code has no items.
  Result<QueryDictLabelOutput> QueryLabel(
      const Context& ctx, const QueryDictLabelInput& in) override;
  Status Update(const Context& ctx, const UpdateDictInput& in) override;
  Status UpdateItem(const Context& ctx, const UpdateDictItemInput& in) override;

 private:
  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<dao::DictDao> dicts_;
  std::shared_ptr<dao::DictItemDao> items_;
};

}  // namespace vek::system

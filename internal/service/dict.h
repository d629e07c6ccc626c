// The service interface of the dictionaries: named lists of value/label pairs.
// Every operation returns the database's error when a statement fails.
// Implementations are registered through services.h and are thread-safe.
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/system/model/dict.h"

namespace vek {

class IDict {
 public:
  virtual ~IDict() = default;

  // Inserts the dictionary; an existing code is left as it is.
  virtual Status Add(const Context& ctx, const system::AddDictInput& in) = 0;
  // Inserts the item; an existing (code, value) is left as it is.
  virtual Status AddItem(const Context& ctx,
                         const system::AddDictItemInput& in) = 0;
  // Deletes the dictionary and its items in one transaction: on a failure
  // neither is deleted.
  virtual Status Delete(const Context& ctx,
                        const system::DeleteDictInput& in) = 0;
  virtual Status DeleteItem(const Context& ctx,
                            const system::DeleteDictItemInput& in) = 0;
  // The dictionary with its items in ascending order.
  virtual Result<system::LoadDictOutput> Load(
      const Context& ctx, const system::LoadDictInput& in) = 0;
  // The label of (code, value); empty when there is none.
  virtual Result<system::LoadDictLabelOutput> LoadLabel(
      const Context& ctx, const system::LoadDictLabelInput& in) = 0;
  // Value to label of every item of the code; no map when it has none.
  virtual Result<system::QueryDictLabelOutput> QueryLabel(
      const Context& ctx, const system::QueryDictLabelInput& in) = 0;
  // Sets name and describe of the dictionary of that code.
  virtual Status Update(const Context& ctx,
                        const system::UpdateDictInput& in) = 0;
  // Sets label and order of the item (code, value).
  virtual Status UpdateItem(const Context& ctx,
                            const system::UpdateDictItemInput& in) = 0;
};

}  // namespace vek

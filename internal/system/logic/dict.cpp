/*
 * Dictionary calls are handed to one DAO for the dictionaries and one for their items, linked by
 * the code. Most calls are a single DAO call; Delete spans both in a transaction, and Load reads
 * from both and joins the results.
 */
#include "internal/system/logic/dict.h"

namespace vek::system {

Status sDict::Add(const Context& ctx, const AddDictInput& in) {
  return dicts_->Insert(ctx, in);
}

Status sDict::AddItem(const Context& ctx, const AddDictItemInput& in) {
  return items_->Insert(ctx, in);
}

Status sDict::Delete(const Context& ctx, const DeleteDictInput& in) {
  // Both deletes must use tx rather than ctx to take part in the transaction. An error returned
  // from the lambda rolls back, so a failed item delete brings the dictionary row back.
  return conn_->Transaction(ctx, [&](const Context& tx) -> Status {
    RETURN_IF_ERROR(dicts_->Delete(tx, in.code));
    return items_->DeleteByCode(tx, in.code);
  });
}

Status sDict::DeleteItem(const Context& ctx, const DeleteDictItemInput& in) {
  return items_->Delete(ctx, in.code, in.value);
}

Result<LoadDictOutput> sDict::Load(const Context& ctx,
                                   const LoadDictInput& in) {
  ASSIGN_OR_RETURN(std::optional<Dict> dict, dicts_->Load(ctx, in.code));
  ASSIGN_OR_RETURN(std::vector<DictItem> items,
                   items_->ListByCode(ctx, in.code));
  LoadDictOutput out;
  // A missing dictionary row is no error, and items stored under the code are still returned.
  if (dict) out.dict = std::move(*dict);
  out.records.reserve(items.size());
  for (auto& i : items)
    out.records.push_back({std::move(i.value), std::move(i.label)});
  return out;
}

Result<LoadDictLabelOutput> sDict::LoadLabel(const Context& ctx,
                                             const LoadDictLabelInput& in) {
  ASSIGN_OR_RETURN(std::optional<std::string> label,
                   items_->Label(ctx, in.code, in.value));
  return LoadDictLabelOutput{label.value_or("")};
}

Result<QueryDictLabelOutput> sDict::QueryLabel(const Context& ctx,
                                               const QueryDictLabelInput& in) {
  ASSIGN_OR_RETURN(std::vector<DictItem> items,
                   items_->ListByCode(ctx, in.code));
  QueryDictLabelOutput out;
  if (items.empty()) return out;
  out.labels.emplace();
  // The map takes every item of the code; of the request only the code is read.
  for (const auto& i : items) out.labels->Set(i.value, i.label);
  return out;
}

Status sDict::Update(const Context& ctx, const UpdateDictInput& in) {
  return dicts_->Update(ctx, in);
}

Status sDict::UpdateItem(const Context& ctx, const UpdateDictItemInput& in) {
  return items_->Update(ctx, in);
}

}  // namespace vek::system

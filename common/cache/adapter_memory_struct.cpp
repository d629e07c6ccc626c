// Counters, hashes, sorted sets and MGet of the in-memory store. None of
// these (MGet aside) tests the expiry: they act on whatever item the table
// holds under the key.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"

namespace vek::cache {
namespace {

// The hash a writer works on: anything that is not a hash is replaced.
Hash& HashForWrite(AdapterMemory::Value& v) {
  // Assigning an empty Hash drops the plain value or sorted set held before. The returned
  // reference points into v, so it must not outlive the caller's hold on the item.
  if (!std::holds_alternative<Hash>(v)) v = Hash{};
  return std::get<Hash>(v);
}

// Unlike the write helper, leaves other kinds of value alone and returns null for them, so a read
// never changes what is stored.
const Hash* HashForRead(const AdapterMemory::Value& v) {
  return std::get_if<Hash>(&v);
}

SortedSet& SetForWrite(AdapterMemory::Value& v) {
  if (!std::holds_alternative<SortedSet>(v)) v = SortedSet{};
  return std::get<SortedSet>(v);
}

}  // namespace

Result<int64_t> AdapterMemory::Incr(const Context& ctx,
                                    const std::string& key) {
  return IncrBy(ctx, key, 1);
}

Result<int64_t> AdapterMemory::IncrBy(const Context&, const std::string& key,
                                      int64_t delta) {
  // WithCreate supplies an item when the key is absent, so a missing counter starts from 0; an
  // existing item keeps its expiry, since only the value is assigned here.
  return WithCreate(key, [&](Item& item) {
    // Null when the item holds a hash or a sorted set: it then counts as 0 and is overwritten by
    // the sum.
    const Var* current = std::get_if<Var>(&item.v);
    int64_t base = current ? current->Int64() : 0;
    // Wrapping arithmetic: callers seed counters near the 64-bit limit.
    int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(base) +
                                       static_cast<uint64_t>(delta));
    item.v = Var(sum);
    return sum;
  });
}

// Returns the number of fields passed, not the number added: setting one field that already exists
// gives 1. An empty map gives 0 but still leaves a hash under the key.
Result<int64_t> AdapterMemory::HSet(const Context&, const std::string& key,
                                    const std::map<std::string, Var>& fields) {
  return WithCreate(key, [&](Item& item) {
    Hash& h = HashForWrite(item.v);
    for (const auto& [field, value] : fields) h.insert_or_assign(field, value);
    return static_cast<int64_t>(fields.size());
  });
}

Result<bool> AdapterMemory::HSetNX(const Context&, const std::string& key,
                                   const std::string& field, const Var& value) {
  return WithCreate(key, [&](Item& item) {
    Hash& h = HashForWrite(item.v);
    // try_emplace leaves an existing field untouched and reports false. A value that was not a
    // hash has just been replaced by an empty one, so the field then goes in.
    return h.try_emplace(field, value).second;
  });
}

// Two kinds of miss: no item under the key gives an empty optional, while a missing field or a
// value that is not a hash gives an optional holding a null Var.
Result<std::optional<Var>> AdapterMemory::HGet(const Context&,
                                               const std::string& key,
                                               const std::string& field) {
  // Declared before the lock so that it is destroyed after it: the mutex lives in the item and
  // must still exist when it is released.
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return std::optional<Var>();
  const Hash* h = HashForRead(item->v);
  if (!h) return std::optional<Var>(Var());
  auto it = h->find(field);
  return std::optional<Var>(it == h->end() ? Var() : it->second);
}

Result<int64_t> AdapterMemory::HDel(const Context&, const std::string& key,
                                    const std::vector<std::string>& fields) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return int64_t{0};
  Hash* h = std::get_if<Hash>(&item->v);
  if (!h) return int64_t{0};
  int64_t n = 0;
  // A field named twice counts once, since the second erase finds nothing. A hash left empty stays
  // under its key.
  for (const std::string& f : fields) n += static_cast<int64_t>(h->erase(f));
  return n;
}

Result<std::vector<Var>> AdapterMemory::HMGet(
    const Context&, const std::string& key,
    const std::vector<std::string>& fields) {
  // Sized before any early return, so the caller gets one slot per requested field, in request
  // order, with null where nothing was found.
  std::vector<Var> out(fields.size());
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return out;
  const Hash* h = HashForRead(item->v);
  if (!h) return out;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = h->find(fields[i]);
    if (it != h->end()) out[i] = it->second;
  }
  return out;
}

Result<std::vector<Var>> AdapterMemory::HGetAll(const Context&,
                                                const std::string& key) {
  std::vector<Var> out;
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return out;
  const Hash* h = HashForRead(item->v);
  if (!h) return out;
  // Two entries per field, name then value: a hash of 2 fields gives 4. An absent key and an empty
  // hash both give an empty list.
  out.reserve(h->size() * 2);
  for (const auto& [field, value] : *h) {
    out.emplace_back(field);
    out.push_back(value);
  }
  return out;
}

Result<int64_t> AdapterMemory::ZAdd(const Context&, const std::string& key,
                                    const ZAddOptions* opts, const Var& member,
                                    double score,
                                    const std::vector<ZAddMember>& more) {
  const ZAddOptions flags = opts ? *opts : ZAddOptions{};
  // A NaN has no place in the order: refuse the whole call before any write.
  bool nan = std::isnan(score);
  // Looks at the scores of the additional members as well, so one bad score late in the list stops
  // the earlier members from being added and an absent key from being created.
  for (const ZAddMember& m : more) nan = nan || std::isnan(m.score);
  if (nan) return Error(Code::kInvalidParameter, "score is not a number");
  // The members' entries are made before the lock, and those not taken are
  // freed after it: the key may be a queue that several threads add to at a
  // high rate.
  SortedSet::Prepared first(member.String());
  std::vector<SortedSet::Prepared> rest;
  // Filled in the order of more, because the loop under the lock pairs rest[i] with more[i].score.
  rest.reserve(more.size());
  for (const ZAddMember& m : more) rest.emplace_back(m.member.String());
  return WithCreate(key, [&](Item& item) {
    SortedSet& set = SetForWrite(item.v);
    // The first member goes in ahead of the rest, so new members with equal scores keep the order
    // of the call.
    int64_t added = set.Add(first, score, flags);
    for (size_t i = 0; i < more.size(); ++i)
      added += set.Add(rest[i], more[i].score, flags);
    return added;
  });
}

Result<std::vector<Var>> AdapterMemory::ZRange(
    const Context&, const std::string& key, const std::string& min,
    const std::string& max, const std::vector<ZRangeOptions>& opts) {
  std::vector<Var> out;
  // Only the first element of opts counts. With no options by_score is off, and the result is
  // empty whatever the key holds.
  const ZRangeOptions flags = opts.empty() ? ZRangeOptions{} : opts.front();
  if (!flags.by_score) return out;
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return out;
  const SortedSet* set = std::get_if<SortedSet>(&item->v);
  if (!set) return out;
  // A bound may be exclusive, as in "(100", or infinite; text that is not a number counts as 0.
  // The callback copies each member out while the lock is held, so the result does not refer to
  // the set afterwards.
  set->ForEachInRange(ParseScoreBound(min), ParseScoreBound(max),
                      [&](const SortedSet::Node& n) {
                        out.emplace_back(n.member);
                        // The score follows its member, so two matches give four entries.
                        if (flags.with_scores) out.emplace_back(n.score);
                      });
  return out;
}

Result<int64_t> AdapterMemory::ZRem(const Context&, const std::string& key,
                                    const Var& member,
                                    const std::vector<Var>& more) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return int64_t{0};
  SortedSet* set = std::get_if<SortedSet>(&item->v);
  if (!set) return int64_t{0};
  // Members are compared in text form, so "42" removes one added as the number 42. A repeated
  // member adds nothing to the count the second time.
  int64_t removed = set->Remove(member.String());
  for (const Var& m : more) removed += set->Remove(m.String());
  return removed;
}

Result<int64_t> AdapterMemory::ZRemRangeByScore(const Context&,
                                                const std::string& key,
                                                const std::string& min,
                                                const std::string& max) {
  ItemPtr item;
  auto lock = LockExisting(key, item);
  if (!lock) return int64_t{0};
  SortedSet* set = std::get_if<SortedSet>(&item->v);
  if (!set) return int64_t{0};
  // Takes the same bounds as ZRange, and an emptied set stays in the table under its key.
  return set->RemoveRange(ParseScoreBound(min), ParseScoreBound(max));
}

}  // namespace vek::cache

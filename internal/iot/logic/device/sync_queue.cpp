/*
 * Turns uid and name pairs into queue members and handles the members of a sorted set by due time.
 * Writers add members under one score; a sweep reads the due range, splits members back and clears
 * that range. Reading and removing share one bound, so with the same `now_ms` a member rescheduled
 * to that instant or later in between survives the removal.
 */
#include "internal/iot/logic/device/sync_queue.h"

#include <fmt/format.h>

#include "common/core/log.h"
#include "common/text/safe_text.h"

namespace vek::iot::device {

std::string SyncMember(const std::string& uid, const std::string& name) {
  return uid + "_" + name;
}

// "a1_TagParam_x" gives {"a1", "TagParam"} and "a1" gives {"a1", ""}; a uid containing "_" would
// not survive the round trip.
SyncMemberParts SplitSyncMember(const std::string& member) {
  const size_t first = member.find('_');
  if (first == std::string::npos) return {member, ""};
  const size_t second = member.find('_', first + 1);
  return {member.substr(0, first),
          member.substr(first + 1, second == std::string::npos
                                       ? std::string::npos
                                       : second - first - 1)};
}

Status ZAddAll(const Context& ctx, cache::Cache& cache, const std::string& key,
               const cache::ZAddOptions* opts,
               const std::vector<std::string>& members, int64_t score_ms) {
  // Must come first: `members.size() - 1` would wrap around and `members[0]` would not exist for
  // an empty list.
  if (members.empty()) return OkStatus();
  const double score = static_cast<double>(score_ms);
  std::vector<cache::ZAddMember> more;
  more.reserve(members.size() - 1);
  for (size_t i = 1; i < members.size(); ++i) {
    more.push_back({score, Var(members[i])});
  }
  ASSIGN_OR_RETURN(int64_t added,
                   cache->ZAdd(ctx, key, opts, Var(members[0]), score, more));
  (void)added;
  return OkStatus();
}

namespace {
// The "(" makes the bound exclusive: for 1000 it yields "(1000", so score 999 is due and 1000 is
// not yet.
std::string Before(int64_t now_ms) { return fmt::format("({}", now_ms); }
}  // namespace

Result<std::vector<std::string>> DueMembers(const Context& ctx,
                                            cache::Cache& cache,
                                            const std::string& key,
                                            int64_t now_ms) {
  ASSIGN_OR_RETURN(std::vector<Var> due,
                   cache->ZRange(ctx, key, "0", Before(now_ms),
                                 {cache::ZRangeOptions{.by_score = true}}));
  std::vector<std::string> out;
  out.reserve(due.size());
  for (const Var& v : due) out.push_back(v.String());
  return out;
}

void WarnDropped(std::string_view sweep, std::string_view what,
                 const std::vector<std::string>& members) {
  constexpr size_t kShown = 5;
  if (members.empty()) return;
  std::string shown;
  for (size_t i = 0; i < members.size() && i < kShown; ++i) {
    if (i > 0) shown += ' ';
    shown += text::LogValue(members[i], 64);
  }
  // The count covers all members even when the list is cut: seven members log as 7, five names and
  // " ...".
  VLOG_WARN("{} drops {} queued members whose {} is not stored: [{}{}]", sweep,
            members.size(), what, shown, members.size() > kShown ? " ..." : "");
}

Result<int64_t> RemoveDue(const Context& ctx, cache::Cache& cache,
                          const std::string& key, int64_t now_ms) {
  return cache->ZRemRangeByScore(ctx, key, "0", Before(now_ms));
}

}  // namespace vek::iot::device

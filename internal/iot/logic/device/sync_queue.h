// The due-time queues of parameter and shadow synchronisation: sorted sets
// of the memory store whose members are "<uid>_<name>" and whose scores are
// the Unix milliseconds at which the member is due.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/context.h"
#include "common/core/error.h"

namespace vek::iot::device {

inline constexpr char kParamSyncKey[] = "iot_device_param_sync";
inline constexpr char kShadowSyncKey[] = "iot_device_shadow_sync";
// A sync member is due one second after the write that queued it.
inline constexpr int64_t kSyncDelayMs = 1000;

std::string SyncMember(const std::string& uid, const std::string& name);

// The uid (the text before the first "_") and the name (up to the second
// "_") of a member. Names contain no "_"; a longer name is cut there.
struct SyncMemberParts {
  std::string uid;
  std::string name;
};
SyncMemberParts SplitSyncMember(const std::string& member);

// One ZAdd of every member with the same score; nothing for no members.
// `opts` null adds without options.
Status ZAddAll(const Context& ctx, cache::Cache& cache, const std::string& key,
               const cache::ZAddOptions* opts,
               const std::vector<std::string>& members, int64_t score_ms);

// The members due before `now_ms` (scores 0 up to, not including, now).
Result<std::vector<std::string>> DueMembers(const Context& ctx,
                                            cache::Cache& cache,
                                            const std::string& key,
                                            int64_t now_ms);
// Logs at WARN, in one line, the members that the sweep `sweep` drops
// because the `what` they name is not stored: their count and the first
// few. Nothing for no members.
void WarnDropped(std::string_view sweep, std::string_view what,
                 const std::vector<std::string>& members);

// Removes the members due before `now_ms`; their count.
Result<int64_t> RemoveDue(const Context& ctx, cache::Cache& cache,
                          const std::string& key, int64_t now_ms);

}  // namespace vek::iot::device

// The web-hook transport of the open API: every message is POSTed to the
// "url" of the setting "open.api.hook", optionally with a token fetched from
// "getTokenUrl" and sent in the header "tokenHeader" names.
//
// Each uid has a queue of at most 10 messages (the oldest dropped silently).
// Everything queued for a uid goes out as one batch of concurrent requests;
// the next batch starts when the last request of the batch has finished, so
// at most 10 requests of one uid are in flight. The batches are driven by the
// HTTP client's completions: no thread per uid. HTTP error statuses are
// counted and logged (sampled); redirects are never followed.
//
// All uids together have at most `max_in_flight` requests in flight, so a
// slow target bounds the memory its connections take: a batch that does not
// fit waits, in arrival order, until requests of other uids have finished
// (its uid's queue still keeps only the newest 10 meanwhile).
//
// Token: a task started by the first push that finds a "getTokenUrl"
// (method GET or POST only, http or https only) fetches the token, renews it
// "expiredSeconds" - 30 seconds later (30 s when below 60), retries after
// 3 s on a transport error, and ends when a push finds "getTokenUrl" empty.
// While the first fetch is pending every push is dropped. The token and the
// token response are never logged.
//
// Thread safety: Push may be called from any number of threads. The settings
// snapshot and the token are guarded by `mu_`; each uid's queue by its own
// mutex; counters and the token state are atomic. No lock is held while the
// HTTP client is called.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/clock.h"
#include "common/http/http_client.h"
#include "common/utils/map/sync_map.h"
#include "internal/open_api/logic/support.h"

namespace vek::open_api {

struct HookOptions {
  std::chrono::milliseconds timeout{500};         // whole exchange
  std::chrono::milliseconds header_timeout{100};  // until the headers
  http::ClientOptions http;                       // CA file for tests
  int64_t max_in_flight = 100;                    // requests of all uids
};

class HookPush {
 public:
  HookPush(SettingReader read, const Clock& clock, HookOptions options,
           Sampling sampling);
  // Stops the token task and the HTTP client.
  ~HookPush();
  HookPush(const HookPush&) = delete;
  HookPush& operator=(const HookPush&) = delete;

  // Ends the token task (at the process stop).
  void Stop();

  using Msg = std::shared_ptr<const std::string>;
  // Queues `msg` for `uid`. Returns the settings-read error, else success
  // (also when the message is dropped).
  Status Push(const Context& ctx, const std::string& uid, Msg msg);
  // Reads and applies the setting as a push does (a changed target is
  // logged, the client made): false when it names no "url", so a push would
  // drop its message. A failed read counts as active (Push then reports
  // it).
  bool Active(const Context& ctx);

  // Counters: pushes queued, requests answered, answers with a status of 400
  // or more, token-task passes (for tests).
  int64_t Pushes() const { return pushes_.load(); }
  int64_t Sends() const { return sends_.load(); }
  int64_t ErrorStatuses() const { return error_statuses_.load(); }
  int64_t TokenPasses() const { return token_passes_.load(); }
  // Messages a full uid queue dropped, and requests in flight right now.
  int64_t Dropped() const { return dropped_.load(); }
  int64_t InFlight();
  int TokenState() const { return token_state_.load(); }

 private:
  struct UidQueue {
    std::mutex mu;
    std::deque<Msg> queued;  // guarded by mu
    int in_flight = 0;       // guarded by mu
    bool waiting = false;    // guarded by mu: in waiting_ for places
  };
  using QueuePtr = std::shared_ptr<UidQueue>;
  struct Target {
    std::string url;
    std::string token_url;  // as written, trimmed
    std::string header_name, header_prefix;
    std::string token;
  };

  Target Snapshot();
  // Applies the setting read by a push; false when the message is dropped
  // before queueing.
  bool Apply(const Context& ctx, const Json& setting);
  // Starts the next batch of `q` when it may; `reserved` places were set
  // aside for it when it left the waiting line. Runs the batches that
  // become startable meanwhile on this thread too, one after the other (a
  // request dropped at once finishes inside its own start).
  void StartBatch(const QueuePtr& q, int64_t reserved = 0);
  void StartOne(const QueuePtr& q, int64_t reserved);
  // Takes `n` places for the batch of `q`, or puts `q` in the waiting line
  // (false). Called with q->mu held.
  bool TakePlaces(const QueuePtr& q, int64_t n);
  void SendOne(const QueuePtr& q, const Msg& msg);
  void Finished(const QueuePtr& q);
  // Gives `n` places back and lets waiting batches that now fit go.
  void Release(int64_t n);
  void TokenTask(std::string method, std::string url);
  http::HttpClient& Client();

  const SettingReader read_;
  const Clock& clock_;
  const HookOptions options_;
  const Sampling sampling_;
  const int64_t max_in_flight_;
  TaskWaiter waiter_;

  std::mutex mu_;
  Target target_;                              // guarded by mu_
  std::string logged_url_, logged_token_url_;  // guarded by mu_
  bool logged_once_ = false;                   // guarded by mu_
  std::string method_warned_for_;              // guarded by mu_
  std::unique_ptr<http::HttpClient> client_;   // guarded by mu_; never reset

  std::atomic<int> token_state_{0};  // 0 none, 1 first fetch pending, 2 token
  std::atomic<int64_t> pushes_{0}, sends_{0}, error_statuses_{0};
  std::atomic<int64_t> last_push_ms_{0}, last_send_ms_{0};
  std::atomic<int64_t> token_passes_{0};
  std::atomic<int64_t> dropped_{0};
  Map<std::string, QueuePtr> queues_;

  // Places for requests in flight; taken after a uid queue's mutex.
  std::mutex places_mu_;
  int64_t places_used_ = 0;       // guarded by places_mu_
  std::deque<QueuePtr> waiting_;  // guarded by places_mu_

  std::mutex task_mu_;
  std::jthread token_task_;  // guarded by task_mu_
};

}  // namespace vek::open_api

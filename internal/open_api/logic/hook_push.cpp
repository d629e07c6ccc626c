/*
 * Moves each message through a cycle that drives itself. Push applies the current setting and
 * queues the message, StartBatch and StartOne put a uid's whole queue in flight once it has
 * places, SendOne issues the requests, and Finished gives each place back and starts what was
 * queued meanwhile. Every message of a batch must reach Finished exactly once, sent or not, or its
 * uid stalls and its place is lost. A token task runs beside this and shares only target_, the
 * client and the token state with it.
 */
#include "internal/open_api/logic/hook_push.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/log/sampled.h"
#include "common/utils/json/parse.h"

namespace vek::open_api {
namespace {

constexpr size_t kMaxQueuedPerUid = 10;
constexpr size_t kMaxTokenBody = 64 * 1024;

// Leading space always goes; trailing space goes only with `end_too`, since the blank that ends a
// prefix such as "Bearer " separates it from the token.
std::string Trim(std::string_view s, bool end_too) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (end_too && !s.empty() &&
         std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return std::string(s);
}

// Splits at `sep` when the text holds it exactly once.
bool SplitOnce(const std::string& s, char sep, std::string& a, std::string& b) {
  if (std::count(s.begin(), s.end(), sep) != 1) return false;
  const size_t at = s.find(sep);
  a = s.substr(0, at);
  b = s.substr(at + 1);
  return true;
}

// "x-api-token" -> "X-Api-Token".
std::string CanonicalHeader(std::string name) {
  bool upper = true;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return name;
}

// Text that could end a header line early (CR, LF, NUL) never reaches one.
bool HeaderSafe(std::string_view s) {
  // The length 3 is given explicitly because the text holds a NUL, at which a plain literal would
  // end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// max_in_flight_ reads the member options_, not the moved-from parameter, so options_ must stay
// declared before it. A limit of 4 is raised to 10; 100 stays.
HookPush::HookPush(SettingReader read, const Clock& clock, HookOptions options,
                   Sampling sampling)
    : read_(std::move(read)),
      clock_(clock),
      options_(std::move(options)),
      sampling_(sampling),
      // At least one whole batch, so that a waiting one can always start.
      max_in_flight_(std::max(options_.max_in_flight,
                              static_cast<int64_t>(kMaxQueuedPerUid))),
      waiter_(clock) {}

// The waiter is stopped first so that the task's wait ends and the join can return. A second call
// finds nothing to join, which lets the destructor call this again.
void HookPush::Stop() {
  waiter_.Stop();
  std::lock_guard lock(task_mu_);
  if (token_task_.joinable()) token_task_.join();
}

HookPush::~HookPush() {
  Stop();
  std::unique_ptr<http::HttpClient> client;
  {
    // The client is taken out under the lock but destroyed outside it: callbacks run by its end
    // reach Snapshot, which locks mu_ and would deadlock.
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  client.reset();  // in-flight requests end; their callbacks send nothing more
}

HookPush::Target HookPush::Snapshot() {
  std::lock_guard lock(mu_);
  return target_;
}

// Usable only after Apply has returned true once, which is when the client exists. The reference
// outlives the lock because the client is replaced by nothing and goes only in the destructor.
http::HttpClient& HookPush::Client() {
  std::lock_guard lock(mu_);
  return *client_;
}

// Derives the target from the setting. A tokenHeader of "x-api-token:Key " gives the name
// "X-Api-Token" and the prefix "Key "; one without a colon is all name with an empty prefix; an
// empty one means the usual bearer header.
bool HookPush::Apply(const Context& ctx, const Json& setting) {
  const std::string url = Trim(StringMember(setting, "url"), true);
  const std::string token_url =
      Trim(StringMember(setting, "getTokenUrl"), true);
  std::string header = Trim(StringMember(setting, "tokenHeader"), false);
  std::string name, prefix;
  if (header.empty()) {
    name = "Authorization";
    prefix = "Bearer ";
  } else if (!SplitOnce(header, ':', name, prefix)) {
    name = header;
  }
  std::lock_guard lock(mu_);
  // Runs on every push, so the URLs are logged only when they change, and a first setting with
  // both empty stays silent.
  if (!logged_once_ || url != logged_url_ || token_url != logged_token_url_) {
    if (logged_once_ || !url.empty() || !token_url.empty()) {
      VLOG_WARN("openapi hook url {} token url {}", RedactUrl(url),
                RedactUrl(token_url));
    }
    logged_once_ = true;
    logged_url_ = url;
    logged_token_url_ = token_url;
  }
  // Stored even when the url is empty: SendOne then drops what is still queued, and an empty token
  // url ends the token task.
  target_.url = url;
  target_.token_url = token_url;
  if (!HeaderSafe(name) || !HeaderSafe(prefix)) {
    name = "Authorization";
    prefix = "Bearer ";
  }
  if (!token_url.empty()) {
    target_.header_name = CanonicalHeader(name);
    target_.header_prefix = prefix;
  }
  if (url.empty()) return false;
  if (!client_) {
    client_ = std::make_unique<http::HttpClient>(options_.http);
    VLOG_INFO("start hook with url {}", RedactUrl(url));
  }
  (void)ctx;
  return true;
}

bool HookPush::Active(const Context& ctx) {
  auto setting = read_(ctx, kHookSettingKey);
  if (!setting) return true;
  return *setting && Apply(ctx, **setting);
}

Status HookPush::Push(const Context& ctx, const std::string& uid, Msg msg) {
  ASSIGN_OR_RETURN(std::optional<Json> setting, read_(ctx, kHookSettingKey));
  if (!setting) return OkStatus();
  if (!Apply(ctx, *setting)) return OkStatus();
  const Target t = Snapshot();
  if (!t.token_url.empty()) {
    // The token url may carry a method in front: "post U" gives POST and U, while U alone is
    // fetched with GET.
    std::string method = "GET", url = t.token_url, m, u;
    if (SplitOnce(t.token_url, ' ', m, u)) {
      method = Upper(m);
      url = u;
    }
    if (method != "GET" && method != "POST") {
      std::lock_guard lock(mu_);
      if (method_warned_for_ != t.token_url) {
        method_warned_for_ = t.token_url;
        VLOG_WARN("hook token method {} not allowed", method);
      }
      return OkStatus();
    }
    if (!http::CheckUrl(url)) return OkStatus();
    int expected = 0;
    // State 1 drops the message and state 2 goes on to the queue. From 0, the one push that wins
    // the exchange starts the task; a push that loses it goes on, and SendOne drops its message if
    // there is still no token.
    if (token_state_.load() == 1) return OkStatus();
    if (token_state_.compare_exchange_strong(expected, 1)) {
      std::lock_guard lock(task_mu_);
      if (token_task_.joinable()) token_task_.join();  // ended: state was 0
      token_task_ = std::jthread([this, method, url] {
        RunGuarded("hook get token", [&] { TokenTask(method, url); });
      });
      return OkStatus();  // the first fetch is pending
    }
  }
  auto [q, loaded] =
      queues_.LoadOrStore(uid, [] { return std::make_shared<UidQueue>(); });
  bool start = false;
  {
    std::lock_guard lock(q->mu);
    // The new message goes in before the trim, so an eleventh one pushes out the oldest and is
    // itself kept.
    q->queued.push_back(std::move(msg));
    while (q->queued.size() > kMaxQueuedPerUid) {
      q->queued.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    // Only a hint: StartBatch locks the queue again and so must run after this block, and StartOne
    // repeats the test because another thread may have started the batch in between.
    start = q->in_flight == 0 && !q->waiting;
  }
  if (start) StartBatch(q);
  const int64_t pushes = pushes_.fetch_add(1) + 1;
  const int64_t now = clock_.NowMs();
  // The exchange lets each gap between two pushes be measured by one push only, even with several
  // threads.
  if (now - last_push_ms_.exchange(now) > 1000)
    log::PInfof(ctx, sampling_.hook_push_gap, "web hook push timeout");
  log::PInfof(ctx, sampling_.hook_counts, "web hook push {}, send {}", pushes,
              sends_.load());
  return OkStatus();
}

namespace {

// The batches to start on this thread, while one start is running: a start
// that finishes requests at once lets others go, and they run after it
// instead of inside it.
struct PendingStart {
  HookPush* owner;
  std::shared_ptr<void> queue;
  int64_t reserved;
};
thread_local std::deque<PendingStart>* pending_starts = nullptr;

}  // namespace

// The outermost call on a thread runs a loop, and calls made inside it only append to its list.
// Without this, requests that finish at once would nest SendOne, Finished and StartBatch ever
// deeper, one level per batch.
void HookPush::StartBatch(const QueuePtr& q, int64_t reserved) {
  if (pending_starts != nullptr) {
    pending_starts->push_back({this, q, reserved});
    return;
  }
  std::deque<PendingStart> pending;
  pending_starts = &pending;
  StartOne(q, reserved);
  while (!pending.empty()) {
    PendingStart p = std::move(pending.front());
    pending.pop_front();
    p.owner->StartOne(std::static_pointer_cast<UidQueue>(p.queue), p.reserved);
  }
  pending_starts = nullptr;
}

void HookPush::StartOne(const QueuePtr& q, int64_t reserved) {
  std::vector<Msg> batch;
  // Starts as the whole reservation, so a start that finds nothing to send returns all of it. With
  // 10 reserved and 3 queued, 7 go back.
  int64_t give_back = reserved;
  {
    std::lock_guard lock(q->mu);
    if (reserved > 0) q->waiting = false;  // it has left the waiting line
    if (q->in_flight == 0 && !q->waiting && !q->queued.empty()) {
      const auto n = static_cast<int64_t>(q->queued.size());
      if (reserved > 0) {
        give_back = reserved - n;  // n <= reserved
      } else if (!TakePlaces(q, n)) {
        return;  // in the waiting line
      }
      batch.assign(q->queued.begin(), q->queued.end());
      q->queued.clear();
      // Set to the full count before the first send; otherwise a request finishing at once could
      // bring it to zero and start the next batch too early.
      q->in_flight = static_cast<int>(n);
    }
  }
  if (give_back > 0) Release(give_back);
  for (const Msg& m : batch) SendOne(q, m);
}

// With a limit of 100 and 95 places used, a batch of 10 waits. While others wait, even a batch of
// 1 joins the line, or small batches could hold back a large one indefinitely.
bool HookPush::TakePlaces(const QueuePtr& q, int64_t n) {
  std::lock_guard places(places_mu_);
  // Batches already waiting go first; one that does not fit waits too.
  if (!waiting_.empty() || places_used_ + n > max_in_flight_) {
    q->waiting = true;
    waiting_.push_back(q);
    return false;
  }
  places_used_ += n;
  return true;
}

void HookPush::Release(int64_t n) {
  std::vector<QueuePtr> ready;
  {
    std::lock_guard places(places_mu_);
    places_used_ -= n;
    // A batch is at most kMaxQueuedPerUid requests: that many places are
    // set aside for each batch let go, the rest given back at its start.
    const auto batch = static_cast<int64_t>(kMaxQueuedPerUid);
    // With a limit of 100 a waiting batch leaves once at most 90 places are used. As the limit is
    // never below 10, the front one fits at the latest when all places are free.
    while (!waiting_.empty() && places_used_ + batch <= max_in_flight_) {
      places_used_ += batch;
      ready.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  // Runs after places_mu_ is released, since a start locks a uid queue and the order is queue
  // first, places second.
  for (const QueuePtr& q : ready)
    StartBatch(q, static_cast<int64_t>(kMaxQueuedPerUid));
}

// Includes places set aside for a batch about to start, so it can briefly exceed the number of
// real requests.
int64_t HookPush::InFlight() {
  std::lock_guard places(places_mu_);
  return places_used_;
}

void HookPush::Finished(const QueuePtr& q) {
  bool next = false;
  {
    std::lock_guard lock(q->mu);
    next = --q->in_flight == 0 && !q->queued.empty();
  }
  // The place is returned before this uid's next batch is started, so batches of other uids
  // already in line get their chance first.
  Release(1);
  if (next) StartBatch(q);
}

void HookPush::SendOne(const QueuePtr& q, const Msg& msg) {
  // Read afresh for each message, as the url or token may have gone since it was queued. The early
  // exit still calls Finished, and the stop check keeps Client from being used once the destructor
  // has taken it.
  const Target t = Snapshot();
  if (waiter_.Stopped() || t.url.empty() ||
      (!t.token_url.empty() && t.token.empty()))
    return Finished(q);
  http::Request req;
  req.method = "POST";
  req.url = t.url;
  req.body = *msg;
  req.has_body = true;
  req.timeout = options_.timeout;
  req.header_timeout = options_.header_timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!t.token_url.empty())
    req.headers.emplace_back(t.header_name, t.header_prefix + t.token);
  // The callback holds its own share of the queue; `this` stays valid because the destructor ends
  // the client before the members go.
  Client().Send(std::move(req), [this, q](Result<http::Response> r) {
    const Context ctx;
    if (!r) {
      // A URL that cannot be formed drops the message without a line.
      if (r.error().code != Code::kInvalidParameter)
        log::PWarningf(ctx, sampling_.hook_error, "hook push err {}",
                       r.error());
    } else {
      if (r->status >= 400) {
        error_statuses_.fetch_add(1);
        log::PWarningf(ctx, sampling_.hook_status, "hook push status {}",
                       r->status);
      }
      sends_.fetch_add(1);
      const int64_t now = clock_.NowMs();
      if (now - last_send_ms_.exchange(now) > 1000)
        log::PInfof(ctx, sampling_.hook_send_gap,
                    "web hook send internal timeout");
    }
    Finished(q);
  });
}

// Passes about every 5 seconds until the token url is empty, fetching only while the first token
// is pending or the renewal time has passed. A failed renewal leaves the old token in use.
void HookPush::TokenTask(std::string method, std::string url) {
  int64_t renew_at = 0;
  while (!Snapshot().token_url.empty()) {
    token_passes_.fetch_add(1);
    if (token_state_.load() == 1 || clock_.NowSec() > renew_at) {
      http::Request req;
      req.method = method;
      req.url = url;
      req.has_body = method == "POST";  // an empty body: "Content-Length: 0"
      req.headers.emplace_back("Content-Type", "application/json");
      req.timeout = options_.timeout;
      req.header_timeout = options_.header_timeout;
      req.keep_body = true;
      req.max_body = kMaxTokenBody;
      auto r = Client().Do(std::move(req));
      if (!r) {
        if (!waiter_.Wait(std::chrono::seconds(3))) return;
        continue;
      }
      auto doc = utils::ParseJson(r->body);
      std::string token = doc ? StringMember(*doc, "token") : "";
      if (!HeaderSafe(token)) token.clear();  // would split the header
      // Without a usable token renew_at and the state stay as they are, so the next pass fetches
      // again.
      if (!token.empty()) {
        int64_t expires = 0;
        if (auto it = doc->find("expiredSeconds");
            it != doc->end() && it->is_number())
          expires = it->get<int64_t>();
        {
          std::lock_guard lock(mu_);
          target_.token = token;
        }
        // 3600 seconds renew after 3570, 60 after 30, and 45 or a missing value also after 30.
        renew_at = clock_.NowSec() + (expires < 60 ? 30 : expires - 30);
        int pending = 1;
        // Follows the storing of the token, so a push that sees state 2 finds one. On a renewal
        // the state is already 2 and the exchange does nothing.
        token_state_.compare_exchange_strong(pending, 2);
      }
    }
    if (!waiter_.Wait(std::chrono::seconds(5))) return;
  }
  {
    std::lock_guard lock(mu_);
    target_.token.clear();
  }
  // Comes last: once the state is 0 a push may start a new task, whose token a later clear would
  // wipe out.
  token_state_.store(0);
}

}  // namespace vek::open_api

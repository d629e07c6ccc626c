/*
 * Turns a static table of periodic device checks into timer jobs. Init walks the table, and AddJob
 * wraps each entry in a closure that calls RunJob, which fetches the device service, runs the
 * entry's function and turns an error or exception into a log line. The table holds plain function
 * pointers, so each operation has a small free function that supplies its input.
 */
#include "internal/iot/job/jobs.h"

#include <exception>

#include "common/core/log.h"
#include "common/text/safe_text.h"
#include "internal/service/services.h"

namespace vek::iot::job {

using namespace std::chrono_literals;

namespace {

Status CheckOnline(IDevice& d, const Context& ctx) {
  return d.CheckOnline(ctx, {});
}
Status CheckTasks(IDevice& d, const Context& ctx) {
  return d.CheckTasks(ctx, {});
}
Status CheckShadowSync(IDevice& d, const Context& ctx) {
  return d.CheckShadowSync(ctx, {});
}
Status CheckFirmware(IDevice& d, const Context& ctx) {
  // Every expected-firmware setting of every kind.
  return d.CheckFirmware(ctx, {.DeviceType = DeviceType::kAnchor});
}
Status CheckParamSync(IDevice& d, const Context& ctx) {
  return d.CheckParamSync(ctx, {});
}
Status DeleteExpiredLog(IDevice& d, const Context& ctx) {
  return d.DeleteExpiredLog(ctx, {});
}

}  // namespace

const std::vector<DeviceJob>& Jobs() {
  // Allocated once and never freed, so a timer thread still running at process exit cannot meet a
  // destroyed vector.
  static const auto* jobs = new std::vector<DeviceJob>{
      {"device online check", 1s, "online check err", CheckOnline},
      {"device task check", 3s, "check tasks err", CheckTasks},
      {"device shadow sync", 1s, "sync shadows err", CheckShadowSync},
      {"device firmware check", 5s, "check firmware err", CheckFirmware},
      {"device param sync", 1s, "sync params err", CheckParamSync},
      {"device log expiry", 1h, "check device log expired err",
       DeleteExpiredLog},
  };
  return *jobs;
}

bool RunJob(const Context& ctx, const DeviceJob& job) {
  try {
    // The service lookup is inside the try as well, so an exception from it is logged like one
    // from the operation.
    if (Status st = job.run(service::Device(), ctx); !st) {
      VLOG_ERROR("{} {}", job.error_line,
                 text::LogValue(st.error().ToString()));
    }
  } catch (const std::exception& e) {
    VLOG_ERROR("{} {}", job.error_line, text::LogValue(e.what()));
  } catch (...) {
    VLOG_ERROR("{} unknown exception", job.error_line);
  }
  return true;
}

Timer::JobId AddJob(const Context& ctx, Timer& timer, const DeviceJob& job,
                    std::chrono::milliseconds interval) {
  // The closure copies the context and the job, so neither has to outlive this call. The copied
  // string views still point at the original text, which for Jobs() is string literals.
  return timer.Add(std::string(job.name), interval,
                   [ctx, job] { return RunJob(ctx, job); });
}

std::vector<Timer::JobId> Init(const Context& ctx, Timer& timer) {
  std::vector<Timer::JobId> ids;
  for (const DeviceJob& job : Jobs()) {
    ids.push_back(AddJob(ctx, timer, job, job.interval));
  }
  return ids;
}

}  // namespace vek::iot::job

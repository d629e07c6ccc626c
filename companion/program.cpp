/*
 * Start-up, settings and stop handling shared by the companion programs. Main parses the flags,
 * reads the settings file for a simulation, merges the two into SimOptions and hands over to Run.
 * Values from both sources travel as text to SetSimValue, so the same range checks apply to
 * either. Run blocks the stop signals before it calls the body or waits for a signal itself, and
 * WaitForStop relies on that block.
 */
#include "companion/program.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/utils/json/parse.h"

namespace vek::companion_program {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSimFile = 64 * 1024;

// Run and WaitForStop share this set, so the signals that are blocked are the same ones that are
// waited for.
sigset_t StopSet() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  return stop;
}

// Decides which names count as settings, both for flags and for keys of the file. A program
// without a bench mode treats bench as unknown.
bool IsSimKey(const ProgramInfo& info, const std::string& key) {
  if (!info.simulation) return false;
  if (key == "bench") return info.bench;
  return key == "seed" || key == "anchors" || key == "tags" || key == "rate";
}

// Succeeds only if the whole text is used up, so "12x" and " 12" are refused, as is "-1" for an
// unsigned type. The target may already be written when this returns false: "12x" leaves 12 in it.
template <typename T>
bool ReadNumber(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

// Sets one simulation value from its text.
Status SetSimValue(SimOptions* o, const std::string& key,
                   const std::string& text, bool bench_mode) {
  auto bad = [&](std::string_view range) {
    return Errorf(Code::kInvalidParameter, "{} must be {}, not \"{}\"", key,
                  range, text);
  };
  if (key == "seed") {
    if (!ReadNumber(text, &o->seed)) return bad("an unsigned integer");
    return OkStatus();
  }
  if (key == "anchors" || key == "tags") {
    int v = 0;
    const int lo = key == "anchors" ? 1 : 0;
    const int hi = key == "anchors" ? 64 : 10000;
    if (!ReadNumber(text, &v) || v < lo || v > hi)
      return bad(fmt::format("an integer in {}..{}", lo, hi));
    (key == "anchors" ? o->anchors : o->tags) = v;
    return OkStatus();
  }
  double v = 0;
  // from_chars accepts "nan" and "inf". A NaN would slip through the range checks below, since its
  // comparisons are false.
  if (!ReadNumber(text, &v) || !std::isfinite(v)) return bad("a number");
  if (key == "rate") {
    const double hi = bench_mode ? 1e6 : 1000;
    if (v <= 0 || v > hi) return bad(fmt::format("above 0 and at most {}", hi));
    o->rate = v;
  } else {  // bench
    if (v < 0 || v > 86400) return bad("0..86400 seconds");
    o->bench_seconds = v;
  }
  return OkStatus();
}

// The text of a number in the settings file, as the command line would give
// it; nullopt for anything that is not a number.
std::optional<std::string> NumberText(const Json& v) {
  // Unsigned comes first because is_number_integer is true for unsigned values too, and a seed
  // above the int64_t range would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return std::nullopt;
}

}  // namespace

// Splits at the first equals sign: "--config=a=b" gives "--config" and "a=b". When it returns
// false both strings are unchanged.
bool SplitInlineFlag(std::string& key, std::string& value) {
  const auto eq = key.find('=');
  if (!key.starts_with("--") || eq == std::string::npos) return false;
  value = key.substr(eq + 1);
  key.resize(eq);
  return true;
}

void Say(const std::string& line) {
  // The flush makes the line visible at once even when stdout is a pipe, which is normally
  // buffered in blocks.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Result<Flags> ParseFlags(const ProgramInfo& info,
                         const std::vector<std::string>& args) {
  Flags f;
  bool has_dir = false, has_mq = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i], value;
    const bool inline_value = SplitInlineFlag(key, value);
    // An argument without the leading dashes gets an empty name, which matches no flag and is
    // refused below as unknown.
    const std::string name = key.starts_with("--") ? key.substr(2) : "";
    const bool sim_key = IsSimKey(info, name);
    const bool config_key = info.simulation && name == "config";
    if (name != "data_dir" && name != "mq_addr" && !sim_key && !config_key) {
      return Errorf(Code::kInvalidParameter, "unknown argument {}", args[i]);
    }
    if (!inline_value) {
      if (i + 1 >= args.size())
        return Errorf(Code::kInvalidParameter, "{} needs a value", key);
      value = args[++i];
    }
    if (value.empty())
      return Errorf(Code::kInvalidParameter, "{} needs a value", key);
    if (name == "data_dir") {
      f.data_dir = value;
      has_dir = true;
    } else if (name == "mq_addr") {
      f.mq_addr = value;
      has_mq = true;
    } else if (config_key) {
      f.config = value;
    } else {
      // A repeated flag overwrites the earlier value, so the last one counts.
      f.sim_words[name] = value;
    }
  }
  if (info.needs_data_dir && !has_dir)
    return Error(Code::kMissingParameter, "--data_dir is required");
  if (info.needs_mq_addr && !has_mq)
    return Error(Code::kMissingParameter, "--mq_addr is required");
  // Values are checked now, so a bad one is a bad command line.
  if (!f.sim_words.empty()) RETURN_IF_ERROR(ResolveSimOptions(info, f, ""));
  return f;
}

Result<SimOptions> ResolveSimOptions(const ProgramInfo& info,
                                     const Flags& flags,
                                     const std::string& file_text) {
  std::map<std::string, std::string> words;
  if (!file_text.empty()) {
    auto doc = utils::ParseJson(file_text);
    if (!doc || !doc->is_object()) {
      return Error(Code::kInvalidParameter,
                   "the settings file is not a JSON object",
                   doc ? "" : doc.error().ToString());
    }
    for (const auto& [key, value] : doc->items()) {
      if (!IsSimKey(info, key))
        return Errorf(Code::kInvalidParameter,
                      "unknown key \"{}\" in the settings file", key);
      auto text = NumberText(value);
      if (!text)
        return Errorf(Code::kInvalidParameter,
                      "{} in the settings file must be a number", key);
      words[key] = *text;
    }
  }
  // Runs after the file has been read, so flags win: tags 50 in the file and --tags 5 give 5.
  for (const auto& [key, value] : flags.sim_words) words[key] = value;

  SimOptions o;
  // The bench duration decides the range of the rate, so it goes first.
  if (auto it = words.find("bench"); it != words.end())
    RETURN_IF_ERROR(SetSimValue(&o, it->first, it->second, false));
  // With a bench of 10 a rate of 5000 passes, as the cap is then 1e6. With no bench, or a bench of
  // 0, the cap is 1000 and the same rate is refused.
  for (const auto& [key, value] : words) {
    if (key != "bench")
      RETURN_IF_ERROR(SetSimValue(&o, key, value, o.bench_seconds > 0));
  }
  return o;
}

// A file named by --config must be readable, while a sim.json that is absent from the data folder
// just means no settings, returned as an empty string.
Result<std::string> ReadSimFile(const Flags& flags) {
  fs::path path = flags.config;
  if (path.empty()) {
    if (flags.data_dir.empty()) return std::string();
    path = fs::path(flags.data_dir) / "sim.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit is asked for, so an oversized file shows itself by filling the
  // buffer, without the rest being read.
  std::string text(kMaxSimFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits together, so a failed stream
  // counts as an error only without end-of-file.
  if (in.bad() || (!in && !in.eof()) || !in.is_open()) {
    return Error(Code::kInvalidParameter,
                 fmt::format("cannot read the settings file {}", path.string()),
                 std::strerror(errno));
  }
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSimFile) {
    return Errorf(Code::kInvalidParameter,
                  "the settings file {} is larger than {} bytes", path.string(),
                  kMaxSimFile);
  }
  // An empty file holds no settings, but is not "no file": it must parse.
  if (text.empty()) text = " ";
  return text;
}

std::string Usage(const ProgramInfo& info) {
  std::string sim;
  if (info.simulation) {
    sim = " [--seed N] [--anchors N] [--tags N] [--rate HZ] [--config FILE]";
    if (info.bench) sim += " [--bench SECONDS]";
  }
  return fmt::format(
      "vek {} {}\nusage: {}--data_dir <folder> {}--mq_addr <host:port>{}{}\n",
      info.name, info.version, info.needs_data_dir ? "" : "[",
      info.needs_data_dir ? "" : "] [", info.needs_mq_addr ? "" : "]", sim);
}

// Needs the stop signals blocked, as Run does; otherwise one arriving between calls would take its
// default action and end the process. A zero or negative timeout only polls.
bool WaitForStop(std::chrono::nanoseconds timeout) {
  const sigset_t stop = StopSet();
  if (timeout.count() < 0) timeout = {};
  timespec ts{};
  // 1.5 seconds becomes tv_sec 1 and tv_nsec 500,000,000.
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  // False covers both a timeout and an interruption by another signal's handler, so it does not
  // prove that the full time has passed. A stop signal reported here is consumed and no longer
  // pending.
  return sigtimedwait(&stop, nullptr, &ts) > 0;
}

int Run(const ProgramInfo& info, const Flags& flags, const SimOptions& sim,
        const Body& body) {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the waiting thread takes the signals.
  sigset_t stop = StopSet();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!flags.data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(flags.data_dir, ec);
    if (ec) {
      std::fprintf(stderr, "vek %s: cannot create %s: %s\n", info.name.c_str(),
                   flags.data_dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  Say(fmt::format("vek {} {} started, data dir \"{}\", broker \"{}\"",
                  info.name, info.version, flags.data_dir, flags.mq_addr));
  // The body's result becomes the exit code. The signals stay blocked while it runs, so it has to
  // wait for them itself, for example through WaitForStop.
  if (body) return body(flags, sim);
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  Say(fmt::format("vek {} stopping on signal {}", info.name, sig));
  return 0;
}

int Main(const ProgramInfo& info, int argc, char** argv, const Body& body) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Bad flags or settings exit with 2 and the usage text, apart from the 1 that Run returns when
  // the data folder cannot be created.
  auto fail = [&](const Error& e) {
    std::fprintf(stderr, "%s\n%s", e.message.c_str(), Usage(info).c_str());
    return 2;
  };
  auto flags = ParseFlags(info, args);
  if (!flags) return fail(flags.error());
  SimOptions sim;
  if (info.simulation) {
    auto text = ReadSimFile(*flags);
    if (!text) return fail(text.error());
    // ParseFlags only checked the flag values and kept no result, so they are resolved again here
    // together with the file.
    auto resolved = ResolveSimOptions(info, *flags, *text);
    if (!resolved) return fail(resolved.error());
    sim = *resolved;
  }
  return Run(info, *flags, sim, body);
}

}  // namespace vek::companion_program

#include "companion/program.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>

namespace vek::companion_program {
namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<Flags> ParseFlags(const ProgramInfo& info,
                         const std::vector<std::string>& args) {
  Flags f;
  bool has_dir = false, has_mq = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i], value;
    bool inline_value = false;
    if (auto eq = key.find('=');
        key.starts_with("--") && eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
      inline_value = true;
    }
    if (key != "--data_dir" && key != "--mq_addr") {
      return Errorf(Code::kInvalidParameter, "unknown argument {}", args[i]);
    }
    if (!inline_value) {
      if (i + 1 >= args.size())
        return Errorf(Code::kInvalidParameter, "{} needs a value", key);
      value = args[++i];
    }
    if (value.empty())
      return Errorf(Code::kInvalidParameter, "{} needs a value", key);
    if (key == "--data_dir") {
      f.data_dir = value;
      has_dir = true;
    } else {
      f.mq_addr = value;
      has_mq = true;
    }
  }
  if (info.needs_data_dir && !has_dir)
    return Error(Code::kMissingParameter, "--data_dir is required");
  if (info.needs_mq_addr && !has_mq)
    return Error(Code::kMissingParameter, "--mq_addr is required");
  return f;
}

std::string Usage(const ProgramInfo& info) {
  return fmt::format(
      "vek {} {}\nusage: {}--data_dir <folder> {}--mq_addr <host:port>{}\n",
      info.name, info.version, info.needs_data_dir ? "" : "[",
      info.needs_data_dir ? "" : "] [", info.needs_mq_addr ? "" : "]");
}

int Run(const ProgramInfo& info, const Flags& flags) {
  // Block the stop signals before anything else, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!flags.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(flags.data_dir, ec);
    if (ec) {
      std::fprintf(stderr, "vek %s: cannot create %s: %s\n", info.name.c_str(),
                   flags.data_dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  Say(fmt::format("vek {} {} started, data dir \"{}\", broker \"{}\"",
                  info.name, info.version, flags.data_dir, flags.mq_addr));
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  Say(fmt::format("vek {} stopping on signal {}", info.name, sig));
  return 0;
}

int Main(const ProgramInfo& info, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = ParseFlags(info, args);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().message.c_str(),
                 Usage(info).c_str());
    return 2;
  }
  return Run(info, *flags);
}

}  // namespace vek::companion_program

// A console web server for load measurements on loopback: the real hooks and
// groups of the console (cross-origin hook, envelope, websocket route) with one
// small enveloped GET route, and optionally a producer that broadcasts text
// frames of a fixed size to every websocket client at a fixed rate.
//
//   vek_web_bench_server --port-file=F [--threads=N] [--rate=FRAMES_PER_SEC]
//                        [--frame-bytes=B]
//
// Binds 127.0.0.1 on an ephemeral port and writes the port to F. --threads
// sets both the I/O threads and the request workers. Runs until SIGINT or
// SIGTERM.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/core/clock.h"
#include "common/core/stop.h"
#include "common/core/thread.h"
#include "common/web/server.h"
#include "common/ws/hub.h"
#include "internal/cmd/web_start/web_start.h"

namespace {

struct Args {
  std::string port_file;
  int threads = 2;
  int rate = 0;
  int frame_bytes = 1024;
};

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) return false;
    const std::string key = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    try {
      if (key == "port-file") {
        a->port_file = value;
      } else if (key == "threads") {
        a->threads = std::stoi(value);
      } else if (key == "rate") {
        a->rate = std::stoi(value);
      } else if (key == "frame-bytes") {
        a->frame_bytes = std::stoi(value);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return !a->port_file.empty() && a->threads > 0 && a->rate >= 0 &&
         a->frame_bytes > 16;
}

// A frame of exactly `bytes` bytes: a JSON text with a sequence number,
// padded.
std::string Frame(uint64_t seq, int bytes) {
  std::string head =
      "{\"name\":\"Bench\",\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
  std::string out =
      head + std::string(static_cast<size_t>(bytes) - head.size() - 2, 'x') +
      "\"}";
  return out;
}

// Broadcasts `rate` frames a second in 1-ms ticks until a stop is requested.
void Produce(vek::ws::Hub& hub, const Args& a) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  uint64_t sent = 0;
  while (!vek::StopRequested()) {
    const auto elapsed =
        duration_cast<microseconds>(steady_clock::now() - start).count();
    const uint64_t due = static_cast<uint64_t>(elapsed) *
                         static_cast<uint64_t>(a.rate) / 1'000'000;
    for (; sent < due; ++sent)
      hub.SendTextMessageForAll(Frame(sent, a.frame_bytes));
    std::this_thread::sleep_for(milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, &a)) {
    std::fprintf(stderr,
                 "usage: %s --port-file=F [--threads=N] "
                 "[--rate=FRAMES_PER_SEC] [--frame-bytes=B]\n",
                 argv[0]);
    return 2;
  }
  vek::InstallStopSignals();
  vek::Clock& clock = vek::DefaultClock();
  vek::ws::Hub hub(clock);

  vek::cmd::WebBindings b;
  b.api_controllers.push_back([](vek::web::Group& g) {
    g.Add({"/devices/{id}", "GET", "One device"},
          [](vek::web::Ctx& c) -> vek::Result<nlohmann::json> {
            return nlohmann::json{{"id", c.request.path_params["id"]},
                                  {"name", "anchor"},
                                  {"online", true}};
          });
  });
  auto router = std::make_shared<vek::web::Router>();
  vek::cmd::BindWeb(*router, b, hub, clock);

  vek::web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.io_threads = a.threads;
  opts.worker_threads = a.threads;
  vek::web::Server server(opts, router);
  server.AddShutdownHook([&hub] { hub.CloseAll(); });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "start failed: %s\n", st.error().message.c_str());
    return 1;
  }
  std::ofstream(a.port_file) << server.port() << "\n";

  std::thread producer;
  if (a.rate > 0)
    producer = std::thread(
        [&] { vek::RunGuarded("bench producer", [&] { Produce(hub, a); }); });
  vek::WaitForStop();
  if (producer.joinable()) producer.join();
  server.Shutdown();
  return 0;
}

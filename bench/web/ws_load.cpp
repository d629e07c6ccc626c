// Websocket load clients for bench/web/run.sh: --clients readers and
// --stalled clients that complete the handshake and then never read, all
// against ws://127.0.0.1:<port>/api/v1/ws. Counts, per reader, the frames of
// at least --frame-bytes bytes received during a window of --seconds after
// --warmup, and samples the server's resident memory and CPU time (--pid)
// through the window. Prints one JSON object.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Args {
  int port = 0;
  int pid = 0;
  int clients = 50;
  int stalled = 0;
  int threads = 2;
  size_t frame_bytes = 1024;
  double warmup = 2;
  double seconds = 10;
};

// Accepts only --key=value; an unknown key makes it return false. For "--port=80" the '=' is at
// index 6, so the key is the 4 characters after the dashes.
bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) return false;
    const std::string key = arg.substr(2, eq - 2);
    const std::string v = arg.substr(eq + 1);
    try {
      if (key == "port")
        a->port = std::stoi(v);
      else if (key == "pid")
        a->pid = std::stoi(v);
      else if (key == "clients")
        a->clients = std::stoi(v);
      else if (key == "stalled")
        a->stalled = std::stoi(v);
      else if (key == "threads")
        a->threads = std::stoi(v);
      else if (key == "frame-bytes")
        a->frame_bytes = std::stoul(v);
      else if (key == "warmup")
        a->warmup = std::stod(v);
      else if (key == "seconds")
        a->seconds = std::stod(v);
      else
        return false;
    } catch (const std::exception&) {
      // std::stoi and its relatives throw on text that is no number or is out of range, so a bad
      // value ends in the usage message.
      return false;
    }
  }
  // port and pid default to 0 and so must be given; zero readers or zero stalled clients is
  // allowed.
  return a->port > 0 && a->pid > 0 && a->clients >= 0 && a->stalled >= 0 &&
         a->threads > 0 && a->seconds > 0;
}

// Resident memory in kB as the kernel prints it; stol skips the padding and stops before the unit.
// Returns 0 when the process or its VmRSS line is gone.
long RssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double CpuSec(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or ')'. Parsing
  // therefore starts two characters after the last ')', at field 3, which is why the loop counts
  // from 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; rest >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) {
      stime = std::stoul(f);
      break;
    }
  }
  // Both fields are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
  // seconds.
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Set by main and read by the handlers on the I/O threads.
std::atomic<bool> counting{false};
std::atomic<int> failed{0};

// The sequence number of a broadcast frame ({"name":"Bench","seq":N,...}).
long Seq(const std::string& s) {
  const size_t at = s.find("\"seq\":");
  // 6 is the length of the search key, and atol stops at the comma after the number. Gives -1 when
  // the key is absent.
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// Each pending handler holds a shared_ptr to its client, which keeps it alive. The strand keeps a
// client's handlers from running at the same time although several threads run the io_context.
// args is a reference, so main's Args must outlive the clients.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& ioc, const Args& a, bool read)
      : ws(asio::make_strand(ioc)), args(a), reads(read) {}

  void Start() {
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.open(tcp::v4());
    // The socket is opened by hand so that this can be set before connecting. With a small receive
    // buffer the kernel takes in little for a client that never reads, and the server's sends back
    // up soon.
    if (!reads) sock.set_option(asio::socket_base::receive_buffer_size(4096));
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                      static_cast<uint16_t>(args.port)),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->Fail();
          self->ws.async_handshake(
              "127.0.0.1:" + std::to_string(self->args.port), "/api/v1/ws",
              [self](beast::error_code e) {
                if (e) return self->Fail();
                if (self->reads) self->Read();
              });
        });
  }
  // Keeps one read outstanding and starts the next from its handler. async_read appends to the
  // buffer, hence the clear first.
  void Read() {
    buffer.clear();
    ws.async_read(
        buffer, [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return;  // closed at the end of the run
          // Frames outside the window are still read, so no backlog from the warmup builds up, but
          // they touch neither count nor last_seq.
          if (n >= self->args.frame_bytes && counting) {
            const long seq = Seq(beast::buffers_to_string(self->buffer.data()));
            // A jump from 7 to 10 adds 2 lost frames, 8 and 9. The first counted frame only sets
            // the starting point.
            if (self->last_seq >= 0 && seq > self->last_seq + 1)
              self->lost += seq - self->last_seq - 1;
            self->last_seq = seq;
            ++self->count;
          }
          self->Read();
        });
  }
  void Fail() { ++failed; }

  websocket::stream<beast::tcp_stream> ws;
  const Args& args;
  const bool reads;
  beast::flat_buffer buffer;
  std::atomic<long> count{0};
  long lost = 0;  // strand only until the run ends
  long last_seq = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, &a)) {
    std::fprintf(stderr,
                 "usage: %s --port=P --pid=SERVER_PID [--clients=N] "
                 "[--stalled=N] [--threads=N] "
                 "[--frame-bytes=B] [--warmup=S] [--seconds=S]\n",
                 argv[0]);
    return 2;
  }
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, as when all clients are stalled ones
  // past their handshake.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < a.stalled; ++i)
    clients.push_back(std::make_shared<Client>(ioc, a, false));
  for (int i = 0; i < a.clients; ++i)
    clients.push_back(std::make_shared<Client>(ioc, a, true));
  // No I/O thread runs yet, so no handler can overlap these calls.
  for (auto& c : clients) c->Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < a.threads; ++i)
    threads.emplace_back([&ioc] { ioc.run(); });

  using namespace std::chrono;
  std::this_thread::sleep_for(duration<double>(a.warmup));
  std::vector<long> rss;
  const double cpu0 = CpuSec(a.pid);
  counting = true;
  const auto t0 = steady_clock::now();
  const auto end =
      t0 + duration_cast<steady_clock::duration>(duration<double>(a.seconds));
  // Sample times are derived from t0, so delays do not add up. With --seconds=2.5 samples fall at
  // 0, 1 and 2 s, the last sleep is cut to end at 2.5 s, and one more sample follows the loop.
  for (auto next = t0; next < end; next += seconds(1)) {
    rss.push_back(RssKib(a.pid));
    std::this_thread::sleep_until(std::min(next + seconds(1), end));
  }
  counting = false;
  const double window = duration<double>(steady_clock::now() - t0).count();
  rss.push_back(RssKib(a.pid));
  // CPU seconds per second of measured window: 2.0 means two cores kept busy.
  const double cpu = (CpuSec(a.pid) - cpu0) / window;

  guard.reset();
  for (auto& c : clients) {
    // The close goes through the client's strand because its handlers may be running on another
    // thread. It makes the pending read fail, which ends the read chain and lets run() return.
    asio::post(c->ws.get_executor(), [c] {
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    });
  }
  // lost is not atomic; it may be read below only because the joins come first.
  for (auto& t : threads) t.join();

  long total = 0, lost = 0, lo = -1, hi = 0;
  for (const auto& c : clients) {
    if (!c->reads) continue;
    const long n = c->count;
    total += n;
    lost += c->lost;
    // lo is -1 until the first reader is seen; with no readers the output clamps it to 0.
    lo = lo < 0 ? n : std::min(lo, n);
    hi = std::max(hi, n);
  }
  std::printf(
      "{\"clients\": %d, \"stalled\": %d, \"failed\": %d, \"frames_per_sec\": "
      "%.0f, \"per_client_min\": %.0f, "
      "\"per_client_max\": %.0f, \"lost_frames\": %ld, \"server_cpu_cores\": "
      "%.2f, \"rss_kib_start\": %ld, "
      "\"rss_kib_max\": %ld, \"rss_kib_end\": %ld}\n",
      a.clients, a.stalled, failed.load(), total / window,
      std::max(lo, 0L) / window, hi / window, lost, cpu, rss.front(),
      *std::max_element(rss.begin(), rss.end()), rss.back());
  return failed == 0 ? 0 : 1;
}

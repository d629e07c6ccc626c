/*
 * Runs the real program as a child process and gives tests the means to drive and inspect it. An
 * Install supplies a uniquely named executable and folder; a Program spawns it with a filtered
 * environment, sends its output to a file there and tracks its exit through waitpid. The fixture
 * picks two ports, starts the child, waits until the web port accepts a connection, and on
 * teardown asks it over HTTP to close before resorting to SIGKILL. The other helpers look from
 * outside: log files, /proc entries and a separate database connection, all found from the data
 * directory.
 */
#include "tests/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/config/config.h"
#include "common/db/node.h"
#include "common/testing/ports.h"

extern char** environ;

namespace vek::e2e {

namespace fs = std::filesystem;

int FreePort() { return ::vek::testing::FreeLoopbackPort(); }

PortHolder::PortHolder(int port) {
  fd_ = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  // With V6ONLY off, the IPv6 wildcard address takes IPv4 connections as well, so one listener
  // occupies the port for both families.
  setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, 4) != 0) {
    close(fd_);
    // The -1 is what ok() and the destructor test, so a failed bind or listen leaves nothing to
    // close twice.
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

namespace {

std::atomic<int> g_installs{0};

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // A hard link cannot cross file systems, and fails if the target exists; the copy covers both
  // cases.
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

Install::Install() {
  // The trailing "x" keeps one name from being a prefix of another.
  name_ = "vek-e2e-" + std::to_string(getpid()) + "-" +
          std::to_string(++g_installs) + "x";
  dir_ = fs::path(VEK_E2E_TMP) / name_;
  // A process id can come round again, so a folder kept by an earlier failed run may have this
  // very name.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  LinkOrCopy(VEK_TOOL, exe());
}

Install::~Install() {
  // A failed test keeps the folder: the program's and the companions' logs
  // are what tells why.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept for the failure: %s\n", dir_.c_str());
    return;
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path Install::OtherPathCopy() {
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  LinkOrCopy(VEK_TOOL, other / name_);
  return other / name_;
}

Program::Program(const Install& install, const fs::path& exe,
                 const std::vector<std::string>& args) {
  // Counts runs over the whole test process, not per install, so a restart gets a new output file
  // and the numbers in one folder may have gaps.
  static std::atomic<int> runs{0};
  out_ = install.dir() / (std::to_string(++runs) + ".out");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "INVOCATION_ID=",
                             "VEK_INSTANCE_PREFIX=", "LSAN_OPTIONS=",
                             "VEK_AUTOSTART_UNIT_DIR=", "VEK_SYSTEMCTL="}) {
      // A plain continue would only advance the inner loop and the variable would still be copied.
      // The match is on the start of the entry, so "DISPLAY=" does not cover "WAYLAND_DISPLAY=",
      // which needs its own item.
      if (kv.starts_with(drop)) goto skip;
    }
    env.emplace_back(kv);
  skip:;
  }
  env.push_back("VEK_INSTANCE_PREFIX=" + install.name());
  env.push_back("VEK_AUTOSTART_UNIT_DIR=" + (install.dir() / "units").string());
  // /bin/true accepts any arguments and exits with 0, so calls made through this variable succeed
  // without touching the host's services.
  env.push_back("VEK_SYSTEMCTL=/bin/true");

  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These arrays point into the strings of argv_s and env, so neither vector may change between
  // here and the spawn. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: stderr then shares that file and its offset, so the two
  // streams don't overwrite each other. Done earlier, it would copy the test's own stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. Otherwise the waitpid after the kill keeps a zombie from staying
  // behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

bool Program::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  // WNOHANG returns 0 while the child lives. When it returns the pid the child is reaped, and that
  // status can't be fetched again, hence the copy in status_.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Waiting on another process: a short pause between checks, bounded.
std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This is the raw wait status: an exit code of 1 reads as 256 on Linux until WEXITSTATUS is
  // applied. It is empty when the spawn failed, so nullopt does not always mean a timeout.
  return status_;
}

bool Program::WaitServing(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Checking Running() each round ends the wait early when the child dies during start-up, instead
  // of using up the whole timeout.
  while (Running() && std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Program::Output() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpResult Http(const std::string& method, int port, const std::string& path,
                const std::string& json_body) {
  std::string cmd =
      "curl -s --max-time 20 -o - -w '\\n%{http_code}' -X " + method;
  // The body goes through a file: a command line holds no argument over
  // 128 KiB, and a body may hold any character.
  std::string body_file;
  if (!json_body.empty()) {
    // mkstemp replaces the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/vek-e2e-body-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return {};
    body_file = name;
    const bool written = ::write(fd, json_body.data(), json_body.size()) ==
                         static_cast<ssize_t>(json_body.size());
    ::close(fd);
    if (!written) {
      ::unlink(name);
      return {};
    }
    // --data-binary sends the file as it is, while curl's plain data option would strip line
    // breaks.
    cmd += " -H 'Content-Type: application/json' --data-binary @" + body_file;
  }
  cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  // Only now is the file no longer needed: pclose has waited for curl to end.
  if (!body_file.empty()) ::unlink(body_file.c_str());
  HttpResult r;
  // curl writes the status after a final newline, so the last newline is the divider even if the
  // body has its own. For {"code":0} followed by a newline and 200, status becomes 200 and body
  // the object. With no connection curl prints 000, giving status 0.
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
  return r;
}

bool GetAndLetServerClose(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // After 20 seconds without data read returns -1 rather than 0, which is how the check below the
  // loop tells a timeout from a close.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) ==
        static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answered = true;
      answered = answered && n == 0;  // closed by the server, not timed out
    }
  }
  ::close(fd);
  return answered;
}

std::vector<std::string> LogLinesWith(const fs::path& data_dir,
                                      const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing log folder gives an empty range and so no lines. Files come in
  // no fixed order; lines keep their order within a file.
  for (const auto& e :
       fs::directory_iterator(data_dir / "server" / "logs", ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

int CountInLogs(const fs::path& data_dir, const std::string& text) {
  // Counts lines, so text occurring twice in one line adds one.
  return static_cast<int>(LogLinesWith(data_dir, text).size());
}

std::vector<pid_t> ProcessesIn(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The exe links in /proc hold resolved absolute paths, so a folder reached through a symlink
  // would never compare equal without this.
  const fs::path want = fs::weakly_canonical(dir, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec2;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
    // Reading the link fails for a process that has just ended or that belongs to another user;
    // such entries are passed over. Only executables directly in the folder match, not those in
    // subfolders.
    if (!ec2 && exe.parent_path() == want) out.push_back(std::stoi(name));
  }
  return out;
}

pid_t CompanionPid(const fs::path& data_dir, const std::string& prefix) {
  for (pid_t p : ProcessesIn(data_dir / "bin")) {
    std::error_code ec;
    const fs::path exe =
        fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && exe.filename().string().starts_with(prefix)) return p;
  }
  return -1;
}

void ServingProgramTest::SetUp() {
  data_ = install_.dir() / "data";
  port_ = FreePort();
  mq_addr_ = "127.0.0.1:" + std::to_string(FreePort());
  StartProgram();
}

void ServingProgramTest::StartProgram() {
  using namespace std::chrono_literals;
  // The new child is spawned before the assignment destroys the old Program, so a test that
  // restarts must have stopped the first one, or both would want the same ports.
  program_ = std::make_unique<Program>(
      install_, install_.exe(),
      std::vector<std::string>{"--data.path=" + data_.string(),
                               "--web.port=" + std::to_string(port_),
                               "--mq.addr=" + mq_addr_});
  ASSERT_TRUE(program_->WaitServing(port_, 90s)) << program_->Output();
}

void ServingProgramTest::TearDown() {
  using namespace std::chrono_literals;
  if (program_ && program_->Running()) {
    // EXPECT rather than ASSERT, so a failed close request still leads on to the wait and the
    // kills below.
    EXPECT_EQ(Http("GET", port_, "/api/v1/system/close").body["code"], 0);
    if (!program_->WaitExit(kStopTimeout)) {
      ADD_FAILURE() << "the program did not stop after the close route";
      kill(program_->pid(), SIGKILL);
    }
  }
  // Companions are separate processes that the Program destructor does not reach, so they are
  // found by their folder.
  for (pid_t p : ProcessesIn(data_ / "bin")) kill(p, SIGKILL);
}

Result<std::unique_ptr<db::Connection>> OpenProgramDb(
    const std::filesystem::path& data_dir) {
  std::ifstream in(std::filesystem::path(VEK_SOURCE_DIR) /
                   "manifest/config/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = config::ParseYaml(ss.str());
  if (!doc) return doc.error();
  auto link = config::Lookup(*doc, "database.default.link");
  auto node = db::ParseLink(link ? link->get<std::string>() : "");
  if (!node) return node.error();
  auto opts = db::OpenOptionsFromNode(*node);
  if (!opts) return opts.error();
  // Only the file name comes from the link; the folder is replaced so that the connection opens
  // this run's database.
  opts->path = (data_dir / "server" / node->file).string();
  return db::Connection::Open(*opts);
}

}  // namespace vek::e2e

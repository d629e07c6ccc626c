#include "common/mqtt/broker/test_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "common/mqtt/broker/packet.h"

extern char** environ;

namespace vek::mqtt::testing {

using Steady = std::chrono::steady_clock;

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc =
      posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string Child::ReadAll(std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = Steady::now() + deadline;
  char buf[65536];
  while (out_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - Steady::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int Child::Wait(std::chrono::milliseconds deadline) {
  const auto end = Steady::now() + deadline;
  while (Steady::now() < end) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::yield();
  }
  return -1;
}

void Child::Kill9() { kill(pid_, SIGKILL); }

bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline) {
  const auto end = Steady::now() + deadline;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

RawClient::RawClient(uint16_t port) {
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

void RawClient::Send(const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
}

namespace {
// Reads exactly n bytes with a deadline; false on EOF, error or time-out.
bool ReadExact(boost::asio::ip::tcp::socket& s, char* out, size_t n,
               Steady::time_point end, bool* eof) {
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t r = recv(s.native_handle(), out + got, n - got, 0);
    if (r <= 0) {
      *eof = true;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

std::optional<std::string> RawClient::ReadPacket(
    std::chrono::milliseconds timeout) {
  const auto end = Steady::now() + timeout;
  std::string pkt(1, '\0');
  if (!ReadExact(socket_, pkt.data(), 1, end, &eof_)) return std::nullopt;
  uint32_t len = 0, mul = 1;
  for (int i = 0; i < 4; ++i) {
    char b;
    if (!ReadExact(socket_, &b, 1, end, &eof_)) return std::nullopt;
    pkt.push_back(b);
    len += (static_cast<uint8_t>(b) & 0x7F) * mul;
    mul *= 128;
    if ((b & 0x80) == 0) break;
  }
  const size_t head = pkt.size();
  pkt.resize(head + len);
  if (len > 0 && !ReadExact(socket_, pkt.data() + head, len, end, &eof_))
    return std::nullopt;
  return pkt;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto end = Steady::now() + timeout;
  while (!eof_ && Steady::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - Steady::now());
    (void)ReadPacket(left);
  }
  return eof_;
}

std::string RawClient::Connect(const std::string& client_id, bool clean,
                               uint16_t keep_alive) {
  Send(ConnectPacket(client_id, clean, keep_alive));
  return ReadPacket().value_or("");
}

std::string MqttString(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8),
                  static_cast<char>(s.size() & 0xFF)};
  out.append(s);
  return out;
}

std::string Packet(uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  AppendRemainingLength(&out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string ConnectPacket(const std::string& client_id, bool clean,
                          uint16_t keep_alive) {
  std::string body = MqttString("MQTT");
  body.push_back(4);
  body.push_back(clean ? 0x02 : 0x00);
  body.push_back(static_cast<char>(keep_alive >> 8));
  body.push_back(static_cast<char>(keep_alive & 0xFF));
  body += MqttString(client_id);
  return Packet(0x10, body);
}

std::string SubscribePacket(uint16_t id, const std::string& filter) {
  std::string body{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
  body += MqttString(filter);
  body.push_back(0);
  return Packet(0x82, body);
}

std::string PublishPacket(const std::string& topic, const std::string& payload,
                          bool retain) {
  return Packet(retain ? 0x31 : 0x30, MqttString(topic) + payload);
}

}  // namespace vek::mqtt::testing

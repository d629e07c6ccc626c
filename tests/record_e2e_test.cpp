// Raw-traffic recording through the real program and its bundled recorder:
// a start launches the recorder against the program's own broker, what is
// published on the recorded topics ends up in the recording, and the
// download route serves the newest recording from the record folder (a file
// as it is, a folder packed as a zip, whole or in part).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One message of a recording as the recorder writes it.
struct Frame {
  std::string topic;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

uint64_t Le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

// The frames of a recording. A finished one must read whole; one that is
// being written may end inside a frame.
std::vector<Frame> Frames(const std::string& rec, bool finished = true) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at < rec.size()) {
    if (rec.size() - at < 10) break;
    const size_t topic_len = Le(rec, at + 8, 2);
    if (rec.size() - at - 10 < topic_len + 4) break;
    Frame f;
    f.topic = rec.substr(at + 10, topic_len);
    const size_t payload_len = Le(rec, at + 10 + topic_len, 4);
    const size_t body = at + 14 + topic_len;
    if (rec.size() - body < payload_len) break;
    f.payload = rec.substr(body, payload_len);
    out.push_back(std::move(f));
    at = body + payload_len;
  }
  if (finished) {
    EXPECT_EQ(at, rec.size()) << "a recording that ends inside a frame";
  }
  return out;
}

// An answer with its headers (names in lower case) and its raw body.
struct Download {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class RecordE2eTest : public ServingProgramTest {
 protected:
  fs::path RecordDir() const { return data_ / "server" / "record"; }

  json Call(const std::string& method, const std::string& path,
            const std::string& body = "") {
    HttpResult r = Http(method, port_, "/api/v1" + path, body);
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  }

  // GET of `path` with curl, keeping the headers and the bytes.
  Download Get(const std::string& path, const std::string& range = "") {
    const fs::path head = install_.dir() / "download.head";
    const fs::path body = install_.dir() / "download.body";
    std::string cmd = "curl -s --max-time 60 -D '" + head.string() + "' -o '" +
                      body.string() + "' -w '%{http_code}'";
    if (!range.empty()) cmd += " -H 'Range: " + range + "'";
    cmd +=
        " 'http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path + "'";
    Download d;
    FILE* f = popen(cmd.c_str(), "r");
    char code[16] = {};
    if (f != nullptr) {
      if (fgets(code, sizeof code, f) == nullptr) code[0] = '\0';
      pclose(f);
    }
    d.status = std::atoi(code);
    std::istringstream lines(ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      d.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    d.body = ReadFile(body);
    return d;
  }

  // The running recorders of the program's bin folder.
  std::vector<pid_t> Recorders() const {
    std::vector<pid_t> out;
    for (pid_t p : ProcessesIn(data_ / "bin")) {
      std::error_code ec;
      fs::path exe =
          fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.filename() == "vek_recorder.exe") out.push_back(p);
    }
    return out;
  }

  // The content of the one recording file the recorder writes.
  std::string Recording() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(RecordDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("vek_record_") && name.ends_with(".bin")) {
        return ReadFile(e.path());
      }
    }
    return "";
  }

  static bool Holds(const std::vector<Frame>& frames, const Frame& f) {
    return std::find(frames.begin(), frames.end(), f) != frames.end();
  }
};

pid_t ParentOf(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string skip;
  pid_t ppid = 0;
  // pid (comm) state ppid; the program names have no blanks.
  stat >> skip >> skip >> skip >> ppid;
  return ppid;
}

TEST_F(RecordE2eTest, RecordsThePublishedFramesUntilStoppedAndServesThem) {
  const std::vector<std::string> topics = {"vek_ccp_trx", "vek_blink_rx"};
  // The program writes its bundled programs out after its server answers;
  // a start before that finds no recorder (60).
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] { return fs::exists(data_ / "bin" / "vek_recorder.exe"); }, 60s));
  json start = Call("PUT", "/devices/start_record", R"({"duration": 600})");
  ASSERT_EQ(start["code"], 0) << start.dump() << program_->Output();
  json again = Call("PUT", "/devices/start_record", R"({"duration": 5})");
  EXPECT_EQ(again["code"], 60);
  EXPECT_EQ(again["message"], "Recording in progress");

  // The recorder is a child of the program, started from its bin folder.
  std::vector<pid_t> recorders;
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] { return !(recorders = Recorders()).empty(); }, 60s))
      << program_->Output();
  ASSERT_EQ(recorders.size(), 1u);
  EXPECT_EQ(ParentOf(recorders[0]), program_->pid());

  // The status shows it running, its "duration" rising (0 is left out).
  json status;
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        status = Call("GET", "/devices/record_status");
        if (status["data"].value("duration", 0) >= 1) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      30s))
      << status.dump();
  EXPECT_EQ(status["code"], 0);
  EXPECT_EQ(status["data"]["recording"], true) << status.dump();
  EXPECT_EQ(status["data"]["totalDuration"], 600);
  EXPECT_TRUE(status["data"]["startTime"].is_number_integer());
  EXPECT_FALSE(status["data"].contains("deviceUids"));

  mqtt::ConnectConfig cfg;
  cfg.Address = mq_addr_;
  cfg.ClientId = "record-e2e-publisher";
  cfg.ConnectRetry = true;
  mqtt::Client pub = mqtt::NewClientV3(cfg);

  // Until both subscriptions of the recorder are in place, a probe on each
  // topic is published again and again; then the frames follow, and the
  // last one shows when the recorder has taken all of them.
  std::set<std::string> unseen(topics.begin(), topics.end());
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        const std::vector<Frame> got = Frames(Recording(), false);
        for (auto it = unseen.begin(); it != unseen.end();) {
          if (Holds(got, {*it, "probe"})) {
            it = unseen.erase(it);
          } else {
            (void)pub.Publish(*it, 0, false, "probe");
            ++it;
          }
        }
        if (!unseen.empty()) std::this_thread::sleep_for(100ms);
        return unseen.empty();
      },
      60s))
      << program_->Output();
  std::vector<Frame> sent;
  for (int i = 0; i < 6; ++i) {
    std::string payload = "frame " + std::to_string(i);
    payload += std::string("\0\xff\x01", 3);
    payload += std::string(static_cast<size_t>(i) * 1000, static_cast<char>(i));
    sent.push_back({topics[static_cast<size_t>(i) % 2], payload});
    ASSERT_TRUE(pub.Publish(sent.back().topic, 1, false, payload));
  }
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] { return Holds(Frames(Recording(), false), sent.back()); }, 30s));
  pub.Close();

  ASSERT_EQ(Call("PUT", "/devices/stop_record")["code"], 0);
  EXPECT_EQ(Call("GET", "/devices/record_status")["data"], json::object());
  EXPECT_TRUE(
      mqtt::testing::WaitUntil([&] { return Recorders().empty(); }, 30s));

  const std::string on_disk = Recording();
  Download d = Get("/devices/download_record");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.body, on_disk);
  EXPECT_TRUE(d.headers["content-disposition"].starts_with(
      "attachment;filename=vek_record_"))
      << d.headers["content-disposition"];
  EXPECT_TRUE(d.headers["content-disposition"].ends_with(".bin"));
  // The published frames, in the order sent and each whole, after the
  // probes; whatever else the installation sent on these topics may lie
  // between them.
  std::vector<Frame> ours;
  for (const Frame& f : Frames(d.body)) {
    if (f.payload.starts_with("frame ")) ours.push_back(f);
  }
  EXPECT_EQ(ours, sent);

  // Stopped: a new start is accepted again, and a short recording ends by
  // itself: its recorder stops and the status is empty again. That recorder
  // may live for a second only, less than a loaded machine may keep this
  // test from looking: its start and its end are read from the program's
  // log rather than caught among the running processes (each recorder
  // started is killed once when its recording ends).
  const int starts = CountInLogs(data_, "exec vek_recorder start");
  ASSERT_EQ(Call("PUT", "/devices/start_record", R"({"duration": 1})")["code"],
            0);
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        const int started = CountInLogs(data_, "exec vek_recorder start");
        if (started > starts &&
            CountInLogs(data_, "exec vek_recorder killed") == started &&
            Recorders().empty()) {
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return false;
      },
      60s))
      << program_->Output();
  EXPECT_EQ(Call("GET", "/devices/record_status")["data"], json::object());
}

TEST_F(RecordE2eTest, DownloadsANewerFolderAsZipAndLargeFilesInRanges) {
  EXPECT_EQ(Call("GET", "/devices/download_record")["message"],
            "record file not found");

  // A file of several megabytes, far more than any buffer of the server.
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  fs::create_directories(RecordDir());
  std::ofstream(RecordDir() / "vek_record_2090-01-02_03.04.05.bin",
                std::ios::binary)
      << big;
  Download whole = Get("/devices/download_record");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(whole.headers["content-disposition"],
            "attachment;filename=vek_record_2090-01-02_03.04.05.bin");
  Download part = Get("/devices/download_record", "bytes=5000000-5000009");
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(5000000, 10));
  EXPECT_EQ(part.headers["content-range"],
            "bytes 5000000-5000009/" + std::to_string(big.size()));

  // A newer folder is packed; the temporary zip is gone afterwards.
  fs::create_directories(RecordDir() / "20900102030406" / "sub");
  std::ofstream(RecordDir() / "20900102030406" / "a.bin", std::ios::binary)
      << big;
  std::ofstream(RecordDir() / "20900102030406" / "sub" / "b.bin") << "bb";
  Download zipped = Get("/devices/download_record");
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.headers["content-disposition"],
            "attachment;filename=20900102030406.zip");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(RecordDir())) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"vek_record_2090-01-02_03.04.05.bin",
                                         "20900102030406"}));

  const fs::path got = install_.dir() / "got.zip";
  std::ofstream(got, std::ios::binary) << zipped.body;
  int err = 0;
  zip_t* za = zip_open(got.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << err;
  std::map<std::string, std::string> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    std::string content(st.size, '\0');
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_fread(zf, content.data(), st.size),
              static_cast<zip_int64_t>(st.size));
    zip_fclose(zf);
    entries[st.name] = content;
  }
  zip_close(za);
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries["20900102030406/a.bin"] == big);
  EXPECT_EQ(entries["20900102030406/sub/b.bin"], "bb");
}

}  // namespace
}  // namespace vek::e2e

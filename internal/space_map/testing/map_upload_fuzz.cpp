// A small mutation driver for the multipart map upload: the body parser, the
// request binding, the map controller and the map service with the built-in
// picture and GeoJSON handlers, over a temporary database and upload folder,
// and, on its own, the picture header reader and decoder the upload reaches.
// It is not a test: it runs for the number of seconds given (default 60,
// split between the two phases) and is built only by its own target. Runs
// are deterministic for a seed, so a failure reproduces with
//   vek_space_map_upload_fuzz <seconds> <seed>
// and the iteration it reports.
//
// Phase 1 feeds mutated PNG and JPEG files (often with enlarged headers) to
// ReadImageHeader and Decode: each is refused with code 53, or its header
// lies within the pixel budget and the decoded picture has the header's
// size; no decoding allocates more pixels than the header declared.
//
// Phase 2 starts the real server on 127.0.0.1 with the map routes and sends
// mutated "POST /api/v1/maps" and "PUT /api/v1/maps/1" requests. Every answer
// must be empty (the connection closed), an HTTP error status of the server
// (400, 404, 405, 413, 431, 505: a mutated request line), or a 200 envelope
// whose code is one the upload route may answer (0, 51, 53, 54, 59, 60, 63,
// 66); a 50, 52, 64, 68 or any other code is a failure. A refused save must
// leave the upload folder and the resource table as they were, and the server
// must keep answering.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/testing/fuzz.h"
#include "common/web/envelope.h"
#include "common/web/router.h"
#include "common/web/server.h"
#include "internal/space_map/controller/controller.h"
#include "internal/space_map/logic/empty_tile.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/testing_env.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace image = vek::space_map::image;
namespace fixtures = vek::space_map::image::fixtures;

bool Fail(uint64_t iter, const std::string& what, const std::string& input) {
  std::fprintf(stderr, "iteration %llu: %s\ninput (%zu bytes): %.300s\n",
               static_cast<unsigned long long>(iter), what.c_str(),
               input.size(), input.c_str());
  return false;
}

// --- phase 1: picture headers ---------------------------------------------

std::string MutatePicture(std::string d, std::mt19937_64& rng) {
  return vek::testing::fuzz::Mutate(
      std::move(d), rng, {.max_erase = 16, .max_copy = 64, .max_size = 1 << 16},
      [&](std::string& s, size_t at, int which) {
        if (which == 0) {
          // A marker or a chunk type where the decoders look for one.
          static const char* const kTokens[] = {
              "\xff\xd9", "\xff\xda", "\xff\xc0", "\xff\xc2",        "\xff\xc4",
              "IDAT",     "IEND",     "IHDR",     "\xff\xff\xff\xff"};
          s.insert(at, kTokens[rng() % std::size(kTokens)]);
          return;
        }
        // A size field overwritten with a large value.
        if (s.size() > at + 4) {
          for (int k = 0; k < 2; ++k) s[at + k] = static_cast<char>(rng());
        }
      });
}

int64_t g_allocated = 0;  // pixels, phase 1 only (one thread)

bool PicturePhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  const image::Picture pattern = fixtures::Pattern(40, 30, 200);
  // Few colours, for the palette variant.
  image::Picture plan =
      vek::MustValue(image::Picture::New(40, 30, {250, 250, 250, 255}));
  for (int x = 5; x < 35; ++x) plan.Set(x, 15, {20, 20, 20, 255});
  std::vector<std::string> corpus = {
      fixtures::WritePng(pattern, fixtures::PngKind::kRgba8),
      fixtures::WritePng(plan, fixtures::PngKind::kPalette),
      fixtures::WritePng(pattern, fixtures::PngKind::kRgba8Interlaced),
      fixtures::WritePng(pattern, fixtures::PngKind::kGrey1),
      fixtures::WriteJpeg(pattern, 80, fixtures::JpegKind::kRgb),
      fixtures::WriteJpeg(pattern, 80, fixtures::JpegKind::kProgressive),
      fixtures::WriteJpeg(pattern, 80, fixtures::JpegKind::kGrey),
  };
  corpus.push_back(fixtures::PatchPngSize(corpus[0], 16384, 16384));
  corpus.push_back(fixtures::PatchJpegSize(corpus[4], 16000, 16000));
  image::SetAllocationHookForTesting(
      [](int64_t w, int64_t h) { g_allocated += w * h; });
  while (Clock::now() < end) {
    for (int k = 0; k < 32; ++k, ++*iter) {
      const std::string input =
          MutatePicture(corpus[rng() % corpus.size()], rng);
      auto header = image::ReadImageHeader(input);
      g_allocated = 0;
      auto picture = image::Decode(input);
      if (!header) {
        if (header.error().code != vek::Code::kInvalidParameter)
          return Fail(*iter, "a header refused without code 53", input);
        if (picture) return Fail(*iter, "a refused header decodes", input);
        continue;
      }
      if (!image::CheckPixelBudget(header->width, header->height))
        return Fail(*iter, "a header over the pixel budget passes", input);
      if (g_allocated > header->width * header->height)
        return Fail(*iter, "the decoder allocated more than the header said",
                    input);
      if (!picture) {
        if (picture.error().code != vek::Code::kInvalidParameter)
          return Fail(*iter, "a decoding refused without code 53", input);
        continue;
      }
      if (picture->width() != header->width ||
          picture->height() != header->height)
        return Fail(*iter, "the picture differs from its header", input);
      if (corpus.size() < 256 && rng() % 16 == 0) corpus.push_back(input);
    }
  }
  image::SetAllocationHookForTesting(nullptr);
  return true;
}

// --- phase 2: the upload route ---------------------------------------------

constexpr char kBoundary[] = "vekFuzzBoundary";

std::string Part(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

std::string FilePart(const std::string& filename, const std::string& data) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         data + "\r\n";
}

std::string Request(const char* method, const char* path,
                    const std::string& body) {
  return std::string(method) + " " + path +
         " HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<std::string> UploadCorpus() {
  const image::Picture pattern = fixtures::Pattern(48, 32);
  const std::string png = fixtures::WritePng(pattern, fixtures::PngKind::kRgb8);
  const std::string jpeg =
      fixtures::WriteJpeg(pattern, 85, fixtures::JpegKind::kRgb);
  const std::string geojson =
      R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
      R"("properties":{"type":"block","name":"room"},"geometry":{"type":)"
      R"("Polygon","coordinates":[[[10,50],[10.001,50],[10.001,50.001],)"
      R"([10,50.001],[10,50]]]}}]})";
  const std::string corners =
      R"([{"fileIndex":1,"properties":{"coordinates":[[10,50.0001],)"
      R"([10.0001,50.0001],[10.0001,50],[10,50]]}}])";
  const std::string end = std::string("--") + kBoundary + "--\r\n";
  return {
      Request("POST", "/api/v1/maps",
              Part("name", "lab") + Part("sources", corners) +
                  FilePart("plan.png", png) + end),
      Request("POST", "/api/v1/maps",
              Part("name", "hall") + Part("buildingId", "1") +
                  Part("sources", R"([{"fileIndex":1},{"fileIndex":2}])") +
                  FilePart("a.jpg", jpeg) + FilePart("rooms.geojson", geojson) +
                  end),
      Request("PUT", "/api/v1/maps/1",
              Part("name", "Default") + Part("properties", R"({"bearing":0})") +
                  Part("sources", R"([{"uid":"s1","fileIndex":1}])") +
                  FilePart("plan(0,0,0,10,0,0,10,10,0,0,10,0).png", png) + end),
      Request("POST", "/api/v1/maps",
              Part("name", "bad") + Part("sources", R"([{"fileIndex":1}])") +
                  FilePart("x.png", fixtures::PatchPngSize(png, 16384, 16384)) +
                  end),
      Request("POST", "/api/v1/maps",
              Part("name", "text") + Part("sources", R"([{"fileIndex":1}])") +
                  FilePart("notes.png", "just text") + end),
  };
}

std::string MutateUpload(std::string d, std::mt19937_64& rng) {
  static const char* const kTokens[] = {
      "--vekFuzzBoundary",
      "--vekFuzzBoundary--",
      "\r\n",
      "\r\n\r\n",
      "Content-Disposition: form-data; name=\"files\"; filename=\"a.png\"",
      "Content-Disposition: form-data; name=\"sources\"",
      "name=\"\"",
      "filename=\"../../x.geojson\"",
      R"([{"fileIndex":0}])",
      R"([{"fileIndex":99999999999}])",
      R"({"uid":"../x"})",
      "\"coordinates\":[[1e308,0],[0,0],[0,0]]",
      "\x89PNG\r\n\x1a\n",
      "\xff\xd8\xff",
      "\0"};
  return vek::testing::fuzz::Mutate(
      std::move(d), rng, {.max_erase = 16, .max_copy = 64, .max_size = 1 << 17},
      [&](std::string& s, size_t at, int which) {
        const char* t = kTokens[rng() % std::size(kTokens)];
        if (which == 0) {
          s.insert(at, t[0] == '\0' ? std::string(1, '\0') : std::string(t));
          return;
        }
        // A Content-Length that no longer matches, now and then.
        const size_t cl = s.find("Content-Length: ");
        if (cl != std::string::npos && rng() % 4 == 0) {
          s.insert(cl + 16, std::to_string(rng() % 10));
        } else {
          s.insert(at, std::string(1 + rng() % 8, t[rng() % 2 ? 0 : 1]));
        }
      });
}

// The code of the first answer's envelope (a mutated length may make the
// rest of the bytes a second request with an answer of its own); -1 when
// its body is not one.
int EnvelopeCode(const std::string& answer) {
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  const size_t length = answer.find("Content-Length: ");
  if (length == std::string::npos || length > body) return -1;
  const size_t n = std::strtoul(answer.c_str() + length + 16, nullptr, 10);
  auto j = nlohmann::json::parse(answer.substr(body + 4, n), nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer())
    return -1;
  return j["code"].get<int>();
}

bool UploadPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  vek::space_map::testing::MapEnv env(vek::space_map::DefaultSourceHandlers());
  if (!env.svc().Init(env.ctx())) {
    std::fprintf(stderr, "the map service did not start\n");
    return false;
  }
  std::shared_ptr<vek::ISpaceMap> svc = env.NewService();
  vek::service::ScopedOverride<vek::ISpaceMap> installed(svc);
  auto router = std::make_shared<vek::web::Router>();
  vek::web::Group& api = router->AddGroup("/api/v1");
  api.Use(vek::web::EnvelopeMiddleware);
  vek::space_map::ControllerV1(vek::space_map::EmptyRasterTile()).Bind(api);
  vek::web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.body_limit = 256 * 1024;
  opts.header_limit = 8 * 1024;
  opts.read_timeout = std::chrono::milliseconds(500);
  vek::web::Server server(opts, router);
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return false;
  }
  const std::set<int> allowed = {0, 51, 53, 54, 59, 60, 63, 66};
  std::vector<std::string> corpus = UploadCorpus();
  std::map<int, uint64_t> codes;
  std::string answer;
  while (Clock::now() < end) {
    for (int k = 0; k < 8; ++k, ++*iter) {
      const std::string input =
          MutateUpload(corpus[rng() % corpus.size()], rng);
      const int64_t rows = env.Count("system_resource");
      const size_t files = env.UploadedFiles();
      if (!vek::testing::fuzz::Exchange(server.port(), input, &answer))
        return Fail(*iter, "the server refused a connection", input);
      if (answer.empty()) {
        ++codes[-1];
        continue;
      }
      if (!answer.starts_with("HTTP/1.")) {
        return Fail(*iter, "an answer without a status line", input);
      }
      const int status = std::atoi(answer.c_str() + 9);
      if (status != 200) {
        if (status != 400 && status != 404 && status != 405 && status != 413 &&
            status != 431 && status != 505)
          return Fail(*iter, "unexpected status " + std::to_string(status),
                      input);
        ++codes[1000 + status];
      } else {
        const int code = EnvelopeCode(answer);
        ++codes[code];
        if (!allowed.contains(code))
          return Fail(*iter,
                      "unexpected code " + std::to_string(code) +
                          ", answer: " + answer.substr(0, 400),
                      input);
        if (code == 0) continue;
      }
      if (env.Count("system_resource") != rows || env.UploadedFiles() != files)
        return Fail(*iter, "a refused save left files behind", input);
      if (corpus.size() < 128 && rng() % 32 == 0) corpus.push_back(input);
    }
  }
  if (!vek::testing::fuzz::Exchange(server.port(), UploadCorpus()[0],
                                    &answer) ||
      EnvelopeCode(answer) != 0)
    return Fail(*iter, "no clean save after the run", answer.substr(0, 300));
  std::printf("answers:");
  for (auto [code, n] : codes) {
    std::printf(" %s%d×%llu", code >= 1000 ? "http " : "",
                code >= 1000 ? code - 1000 : code,
                static_cast<unsigned long long>(n));
  }
  std::printf(" (-1: closed without an answer)\n");
  server.Shutdown();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  // Refusals are logged at WARN by design; the driver reports on its own.
  spdlog::set_level(spdlog::level::err);
  std::mt19937_64 rng(seed);
  const auto start = Clock::now();
  const auto half = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds / 2));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  uint64_t picture_iter = 0, upload_iter = 0;
  if (!PicturePhase(half, rng, &picture_iter)) return 1;
  if (!UploadPhase(end, rng, &upload_iter)) return 1;
  std::printf("seed %llu: %llu pictures, %llu uploads, no failure\n",
              static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(picture_iter),
              static_cast<unsigned long long>(upload_iter));
  return 0;
}

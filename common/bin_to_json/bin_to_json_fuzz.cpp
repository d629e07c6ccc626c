// A small mutation driver over decoding (and re-encoding what was decoded)
// with a few layouts that use every kind. It is not a test: it runs for the
// number of seconds given (default 60) and is built only by its own target.
// Runs are deterministic for a seed, so a crash reproduces with
//   vek_bin_to_json_fuzz <seconds> <seed>
// and the iteration it reports.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/bin_to_json/decoder.h"
#include "common/bin_to_json/encoder.h"
#include "common/bin_to_json/layout.h"

namespace {

// JSON texts that main parses before the loop. Many fields depend on earlier ones: a name given
// under "DpN", such as "size", is used again under "LenD" or "TypeField". A single changed input
// byte can thus alter the lengths and branches of what follows.
const char* const kLayouts[] = {
    R"({"Metas":[
      {"NonCode":{},"DeDft":1,"DpN":"up"},
      {"Path":"name","BiLen":10,"Uint":{},"DeT":{"3":"Call","1":"Pos"},"EnT":{"Call":5},"DpN":"msg_id"},
      {"Path":"ack","Bool":{}},{"BiLen":5,"Uint":{},"DpN":"size"},
      {"LenD":"size","OneOf":{"TypeField":"msg_id","Metas":{
         "Call":{"Map":{"Metas":[{"Path":"data.level","DeN":1,"ByLen":1,"Uint":{}},
                                {"Path":"data.tone","DeN":2,"BiLen":3,"Int":{}}]}},
         "Pos":{"Struct":{"Metas":[{"Path":"x","Float32":{}},{"Path":"y","Float64":{}}]}},
         "5":{"Map":{"Metas":[{"Path":"data.level","ByLen":1,"Uint":{}}]}}}}},
      {"Path":"rest","DeN":2,"ByLen":64,"String":{"Codec":"base64"}}]})",
    R"({"Metas":[
      {"ByLen":1,"Uint":{},"DpN":"count"},
      {"Path":"items","Array":{"LenD":"count","LensDpN":"len","Meta":{"Struct":{"Metas":[
         {"Path":"id","ByLen":1,"Uint":{}},{"Path":"len","ByLen":1,"Int":{},"DpN":"len"}]}}}},
      {"Path":"items","LensArray":{"LensD":"len","Meta":{"LenD":"len","Struct":{"Metas":[
         {"Path":"body","ByLen":100,"String":{"Codec":"hex"}}]}}}},
      {"Path":"tail","Array":{"BytesLen":3,"Len":2,"Meta":{"BiLen":7,"Uint":{}}}},
      {"Path":"free","Array":{"Join":",","Meta":{"ByLen":3,"Uint":{}}}}]})",
    R"({"Metas":[
      {"Path":"u","Union":{"Metas":[{"ByLen":2,"Uint":{}},{"Struct":{"Metas":[
         {"Path":"lo","BiLen":4,"Uint":{},"Zoom":-3},{"Path":"hi","BiLen":12,"Uint":{},"Scale":0.25}]}},
         {"BiLen":9,"Uint":{},"DpN":"k"}]}},
      {"Path":"j","Join":{"Split":"-","Metas":[{"ByLen":1,"Uint":{}},{"ByLen":1,"Uint":{},"DpN":"x"},
         {"LenD":"k","String":{"Codec":"c"}}]}},
      {"Path":"hj","Join":{"Metas":[{"ByLen":1,"String":{"Codec":"hex"}},{"LenD":"x","String":{"Codec":"hex"}}]}},
      {"Path":"bj","BytesJoin":{"Upper":true,"Metas":[{"BiLen":12,"Uint":{}}]}},
      {"Path":"r","Refs":{"node":{"ByLen":1,"Uint":{},"DpN":"n"},"pair":{"Struct":{"Metas":[
         {"Path":"a","Ref":{"Key":"node"}},{"Path":"b","LenD":"n","Bytes":{}}]}}},
         "Array":{"LenD":"x","Meta":{"Ref":{"Key":"pair"}}}},
      {"Path":"z","LenD":"n","Array":{"Meta":{"NonCode":{"Ref":"k"},"DeDft":2}}}]})",
};

// Applies one to four random edits: flip a bit, insert a byte, delete a byte, replace a byte, or
// cut the input short. d is a copy, so the corpus entry it came from stays as it was.
std::vector<uint8_t> Mutate(std::vector<uint8_t> d, std::mt19937_64& rng) {
  int ops = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < ops; ++i) {
    switch (rng() % 5) {
      case 0:
        // Besides having nothing to change, an empty input would make the modulo divide by zero.
        if (!d.empty())
          d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // The + 1 lets the new byte also go after the last one. This is the only edit that changes
        // an empty input, so it is how the empty seed grows.
        d.insert(d.begin() + static_cast<ptrdiff_t>(
                                 d.empty() ? 0 : rng() % (d.size() + 1)),
                 static_cast<uint8_t>(rng()));
        break;
      case 2:
        if (!d.empty())
          d.erase(d.begin() + static_cast<ptrdiff_t>(rng() % d.size()));
        break;
      case 3:
        // One time in three the byte becomes 0xff, otherwise a random value, so that all-ones
        // bytes come up far more often than by chance.
        if (!d.empty())
          d[rng() % d.size()] =
              static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
        break;
      default:
        // Only inputs longer than 64 bytes are cut, to 0 to 63 bytes, which keeps entries from
        // growing without end as mutated inputs are mutated again.
        if (d.size() > 64) d.resize(rng() % 64);
        break;
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is no number, and the loop then runs no input at all.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::vector<vek::bin::Layout> layouts;
  for (const char* text : kLayouts) {
    auto l = vek::bin::ParseLayout(text);
    if (!l) {
      std::fprintf(stderr, "layout: %s\n", l.error().ToString().c_str());
      return 2;
    }
    layouts.push_back(*std::move(l));
  }
  std::mt19937_64 rng(seed);
  // The corpus must never be empty, since the loop takes a random number modulo its size; these
  // starting entries ensure that.
  std::vector<std::vector<uint8_t>> corpus = {
      {}, {3, 4, 7, 8, 0xff}, {3, 1, 1, 2, 2, 3, 0, 0xaa, 0xbb}};
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t iter = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 256 inputs, so a run may go on past its end by part of a batch,
    // and iter ends as a multiple of 256.
    for (int k = 0; k < 256; ++k, ++iter) {
      std::vector<uint8_t> input = Mutate(corpus[rng() % corpus.size()], rng);
      for (const auto& l : layouts) {
        // Results are not compared and the encoders' return values are dropped: a failure shows
        // only as a crash or an abort, for example from a sanitizer. Each input goes through every
        // layout, whichever one it suits.
        auto m = vek::bin::DecodeMap(l, input);
        auto s = vek::bin::DecodeStruct(l, input);
        (void)vek::bin::EncodeMap(l, m.value);
        (void)vek::bin::EncodeStruct(l, s.value);
      }
      // About one input in 16 is kept, whatever it did, so later mutations build on earlier ones.
      // The cap of 4096 bounds memory. Moving is fine here because input is not used again.
      if (corpus.size() < 4096 && rng() % 16 == 0)
        corpus.push_back(std::move(input));
    }
  }
  std::printf("seed %llu: %llu inputs, no failure\n",
              static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(iter));
  return 0;
}

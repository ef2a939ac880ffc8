// Streams of the instrument's tagged blocks, and ways to cut them into
// reads, for the recording tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace recordingtest {

using Bytes = std::vector<unsigned char>;

inline void appendHeader(Bytes& out, const char* tag, std::uint32_t length) {
  out.insert(out.end(), tag, tag + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

// A body of distinct-looking PCM bytes that never spell a tag.
inline Bytes pcmBody(std::size_t length, unsigned seed) {
  Bytes body(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 1664525u + 1013904223u;
    body[i] = static_cast<unsigned char>(x >> 24) & 0x3F;  // below 'A': no tag letter
  }
  return body;
}

inline void appendBlock(Bytes& out, const char* tag, const Bytes& body) {
  appendHeader(out, tag, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// A way to cut a stream into reads: the sizes of the reads, in turn.
struct Cut {
  std::string name;
  std::vector<std::size_t> sizes;  // used cyclically; empty: one read of everything
};

inline std::vector<Bytes> cutInto(const Bytes& stream, const Cut& cut) {
  std::vector<Bytes> reads;
  std::size_t position = 0, i = 0;
  while (position < stream.size()) {
    std::size_t n = cut.sizes.empty() ? stream.size() : cut.sizes[i++ % cut.sizes.size()];
    n = std::min(std::max<std::size_t>(n, 1), stream.size() - position);
    reads.emplace_back(stream.begin() + position, stream.begin() + position + n);
    position += n;
  }
  return reads;
}

// Reads of random sizes from 1 to max.
inline Cut randomCut(unsigned seed, std::size_t max) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, max);
  Cut cut{"random" + std::to_string(seed) + "_" + std::to_string(max), {}};
  for (int i = 0; i < 97; ++i) cut.sizes.push_back(size(random));
  return cut;
}

// The cuts every stream test runs through: whole, single bytes, sizes
// around the header's 8 bytes and the link's 1024, and random ones.
inline std::vector<Cut> standardCuts() {
  std::vector<Cut> cuts = {
      {"whole", {}},        {"bytes", {1}},        {"threes", {3}},     {"sevens", {7}},
      {"eights", {8}},      {"nines", {9}},        {"link", {1024}},    {"link_minus_3", {1021}},
      {"mixed", {5, 1024, 2, 13, 1000}},
  };
  for (unsigned seed = 1; seed <= 6; ++seed) cuts.push_back(randomCut(seed, seed % 2 ? 20 : 1024));
  return cuts;
}

}  // namespace recordingtest

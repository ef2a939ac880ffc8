/*
 * Builds a bundle in memory whose pieces refer to each other by number, and hands it to
 * writeContentDirectory. Data bytes and flags follow from fixed seeds, so two runs give the same
 * data, while the UUIDs are drawn afresh. The numbers have to agree within a bundle: a sample's
 * waveformNumber names a waveform that is also there, and the project's soundNumbers name its
 * sounds.
 */
#include "tools/groovebox-host/examples.h"

#include <random>

#include "sim/content/content_directory.h"

namespace host {

namespace sc = sim::content;

namespace {

// Bytes of every value 0-255, different for every seed.
sc::Bytes exampleData(std::size_t size, std::uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform;
  // the cast below keeps the low 8 bits of each draw.
  std::mt19937 rng(seed);
  sc::Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

std::array<std::uint8_t, 16> randomUuid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> u{};
  for (auto& b : u) b = static_cast<std::uint8_t>(rd());
  // Keeps the low four bits and replaces the high ones, so 0xAB becomes 0x4B.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // variant 1
  return u;
}

sc::SamplePiece sample(std::uint16_t waveform, std::uint16_t keybank, std::size_t size, std::uint32_t seed) {
  sc::SamplePiece s;
  s.waveformNumber = waveform;
  s.keybankNumber = keybank;
  s.data = exampleData(size, seed);
  return s;
}

sc::ItemPiece item(std::uint16_t number, const std::string& tag1, const std::string& tag2, std::size_t size,
                   std::uint32_t seed) {
  sc::ItemPiece i;
  i.contentNumber = number;
  i.uuid = randomUuid();
  // Gives each seed its own order value: seed 21 becomes 21007, seed 22 becomes 22007.
  i.order = seed * 1000 + 7;
  i.tag1 = tag1;
  i.tag2 = tag2;
  i.data = exampleData(size, seed);
  return i;
}

sc::ItemPiece waveform(std::uint16_t number, std::uint32_t seed) {
  sc::ItemPiece w = item(number, "Waveform " + std::to_string(number), "Grundton", sc::kWaveformDataSize, seed);
  w.mainCategory = 3;
  w.subCategory = static_cast<std::uint8_t>(seed % 100);
  // Odd seeds are commercial, so the project's two waveforms (21 and 22) show both values of the
  // flag.
  w.commercial = seed % 2 == 1;
  return w;
}

sc::ItemPiece element(std::uint16_t number, std::uint32_t seed) {
  sc::ItemPiece e = item(number, "Element " + std::to_string(number), "Klänge & Töne", sc::kElementDataSize, seed);
  e.subCategory = 12;
  e.favorite = true;
  return e;
}

sc::ItemPiece sound(std::uint16_t number, std::uint32_t seed) {
  sc::ItemPiece s = item(number, "Sound " + std::to_string(number), "Bässe <warm>", sc::kSoundDataSize, seed);
  s.commercial = true;
  s.favorite = seed % 2 == 0;
  return s;
}

}  // namespace

std::string randomUuidText() { return sc::uuidText(randomUuid()); }

// For a sound, element or waveform the number goes into the bundle and into the item itself; for a
// waveform its samples must carry it too. A project's number goes into the bundle alone, and its
// items keep fixed numbers.
sc::Bundle exampleContent(sc::FileType type, std::uint16_t number) {
  sc::Bundle b;
  b.type = type;
  b.number = number;
  switch (type) {
    case sc::FileType::Project: {
      // Samples of every shape: two packets, one packet with no data, four packets.
      b.samples = {sample(5, 1, 2624, 11), sample(5, 2, 0, 12), sample(9000, 3, 10000, 13)};
      b.waveforms = {waveform(5, 21), waveform(9000, 22)};
      b.elements = {element(40, 31), element(41, 32)};
      b.sounds = {sound(300, 41), sound(301, 42)};
      sc::ProjectPiece p;
      p.uuid = randomUuidText();
      p.order = 42;
      p.tag1 = "Example project";
      p.tag2 = "Übung";
      p.commercial = false;
      p.soundNumbers = {300, 301};
      // Three entries for the three samples above; change both together.
      p.sampleNumbers = {0, 1, 2};
      p.data = exampleData(sc::kProjectDataSize, 51);
      b.project = std::move(p);
      break;
    }
    case sc::FileType::Sound:
      b.samples = {sample(7, 1, 5000, 61)};
      b.waveforms = {waveform(7, 62)};
      b.sounds = {sound(number, 63)};
      break;
    case sc::FileType::Element:
      b.samples = {sample(8, 1, 3000, 71), sample(8, 2, 100, 72)};
      b.waveforms = {waveform(8, 73)};
      b.elements = {element(number, 74)};
      break;
    case sc::FileType::Waveform:
      b.samples = {sample(number, 1, 2624, 81), sample(number, 2, 0, 82)};
      b.waveforms = {waveform(number, 83)};
      break;
  }
  return b;
}

bool writeExample(sc::FileType type, std::uint16_t number, const std::string& dir, std::string* error) {
  return sc::writeContentDirectory(exampleContent(type, number), dir, error);
}

}  // namespace host

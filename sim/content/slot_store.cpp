/*
 * Keeps bundles in a map by slot key and, once mirrorTo has succeeded, carries puts and erases
 * over to a directory as well. Keys pass through keyOf first, so a masked number names the same
 * slot in memory and on disk. mirrorTo reads the whole directory before it changes the store,
 * while put and erase touch the disk before the map.
 */
#include "sim/content/slot_store.h"

#include <filesystem>

#include "sim/content/content_directory.h"

namespace sim::content {

namespace fs = std::filesystem;

// Masking lets different numbers share a slot: project 130 becomes 2, and sound 16384 becomes 0.
SlotKey SlotStore::keyOf(FileType type, std::uint16_t number) {
  if (type == FileType::Project) number &= 0x7F;
  return {type, static_cast<std::uint16_t>(number & 0x3FFF)};
}

std::string SlotStore::slotDirectoryName(SlotKey key) {
  return std::string(fileTypeName(key.type)) + "-" + std::to_string(key.number);
}

bool SlotStore::mirrorTo(const std::string& dir, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    if (error) *error = "cannot use " + dir + " as the content directory";
    return false;
  }
  // Bundles gather here first, so an unreadable slot leaves slots_ and mirror_ as they were.
  std::map<SlotKey, Bundle> loaded;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    auto dash = name.rfind('-');
    if (dash == std::string::npos) continue;
    std::string typeName = name.substr(0, dash), numberText = name.substr(dash + 1);
    if (numberText.empty() || numberText.find_first_not_of("0123456789") != std::string::npos ||
        numberText.size() > 5)
      continue;
    for (FileType type : {FileType::Project, FileType::Sound, FileType::Element, FileType::Waveform}) {
      if (typeName != fileTypeName(type)) continue;
      // Five digits can exceed 16 bits: sound-99999 turns into 34463 in the cast and 1695 in
      // keyOf, so the rebuilt name differs and the directory is skipped. Leading zeros, as in
      // sound-007, fail the same comparison.
      SlotKey key = keyOf(type, static_cast<std::uint16_t>(std::stoul(numberText)));
      if (slotDirectoryName(key) != name) break;  // e.g. a project number above 127
      std::string why;
      auto bundle = readContentDirectory(entry.path().string(), type, &why);
      if (!bundle) {
        if (error) *error = name + ": " + why;
        return false;
      }
      bundle->number = key.number;
      loaded[key] = std::move(*bundle);
    }
  }
  if (ec) {
    if (error) *error = "cannot list " + dir + ": " + ec.message();
    return false;
  }
  mirror_ = dir;
  // Slots already in memory stay unless the directory holds the same key.
  for (auto& [key, bundle] : loaded) slots_[key] = std::move(bundle);
  return true;
}

bool SlotStore::put(Bundle bundle, std::string* error) {
  SlotKey key = keyOf(bundle.type, bundle.number);
  bundle.number = key.number;
  if (mirror_) {
    fs::path slotDir = fs::path(*mirror_) / slotDirectoryName(key);
    std::error_code ec;
    // Removing the old directory keeps files of the former bundle from mixing with the new ones.
    fs::remove_all(slotDir, ec);
    if (!writeContentDirectory(bundle, slotDir.string(), error)) {
      // Not stored at all: an instrument that reports a failure keeps nothing.
      slots_.erase(key);
      return false;
    }
  }
  slots_[key] = std::move(bundle);
  return true;
}

// The pointer leads into the map: it lasts until the slot is erased, and a later put to that slot
// changes what it shows.
const Bundle* SlotStore::find(SlotKey key) const {
  auto it = slots_.find(keyOf(key.type, key.number));
  return it == slots_.end() ? nullptr : &it->second;
}

bool SlotStore::erase(SlotKey key) {
  key = keyOf(key.type, key.number);
  if (mirror_) {
    std::error_code ec;
    fs::remove_all(fs::path(*mirror_) / slotDirectoryName(key), ec);
  }
  return slots_.erase(key) > 0;
}

void SlotStore::clear() {
  // keys() returns a copy, so erasing does not disturb this loop.
  for (const SlotKey& key : keys()) erase(key);
}

std::vector<SlotKey> SlotStore::keys() const {
  std::vector<SlotKey> out;
  for (const auto& [key, bundle] : slots_) out.push_back(key);
  return out;
}

}  // namespace sim::content

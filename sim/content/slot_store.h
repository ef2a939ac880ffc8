// The simulated instrument's content memory: one bundle per numbered slot of
// each type, in memory and, when asked, mirrored to a directory (one content
// directory per slot, named "<type>-<number>", e.g. "sound-300").
//
// Not thread-aware: its owner (the engine, on the simulator's queue) is its
// only user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/content/content.h"

namespace sim::content {

class SlotStore {
 public:
  // Mirrors every slot to dir from now on (creating it when missing) and
  // loads the slots already stored there. False with a reason in words when
  // the directory cannot be used or a stored slot cannot be read.
  bool mirrorTo(const std::string& dir, std::string* error);
  const std::optional<std::string>& mirrorDirectory() const { return mirror_; }

  // Stores the bundle in the slot its type and number name, replacing what
  // was there. False with a reason when the mirror cannot be written; the
  // slot is then empty.
  bool put(Bundle bundle, std::string* error = nullptr);
  const Bundle* find(SlotKey key) const;
  bool erase(SlotKey key);
  void clear();
  std::vector<SlotKey> keys() const;

  // Slot key of a transfer: projects are addressed with seven bits only.
  static SlotKey keyOf(FileType type, std::uint16_t number);
  static std::string slotDirectoryName(SlotKey key);

 private:
  std::map<SlotKey, Bundle> slots_;
  std::optional<std::string> mirror_;
};

}  // namespace sim::content

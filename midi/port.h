// Which source or destination of an entity a connection uses.
#pragma once

#include <string>

namespace hollin {

struct Port {
  int id = 0;        // index of the source/destination within the entity
  std::string type;  // kPortTypeIn or kPortTypeOut

  Port(int id, std::string type) : id(id), type(std::move(type)) {}
};

inline constexpr const char* kPortTypeIn = "MidiPortType.IN";
inline constexpr const char* kPortTypeOut = "MidiPortType.OUT";

}  // namespace hollin

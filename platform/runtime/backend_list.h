// The backends built for one platform facility, as a list, and the choice
// among them: the one a setting names, else the first real backend (one of
// the machine's own system) that opens here, else the facility's fallback.
//
// Every facility keeps one list in its backends.cpp, real backends first;
// a new backend is one more entry.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/log.h"

namespace plat {

template <typename Interface>
struct BackendEntry {
  const char* name;
  bool real;  // a backend of the machine's own system
  // Opens the backend, or answers null when it cannot be opened here.
  std::shared_ptr<Interface> (*open)();
};

// requested: the setting's value (null or empty: the default); variable:
// the setting's name, for the line written when the requested backend is
// unknown or cannot be opened ("<variable>=<value>: no such <facility>
// backend, using the default"). Answers fallback() when nothing opens.
template <typename Interface>
std::shared_ptr<Interface> openBackend(std::span<const BackendEntry<Interface>> list, std::string_view facility,
                                       std::string_view variable, const char* requested,
                                       std::shared_ptr<Interface> (*fallback)()) {
  if (requested && *requested) {
    bool known = false;
    for (const BackendEntry<Interface>& entry : list) {
      if (std::strcmp(entry.name, requested) != 0) continue;
      known = true;
      if (auto backend = entry.open()) return backend;
    }
    log::out(std::string(variable) + "=" + requested + ": " +
             (known ? std::string("the ") + std::string(facility) + " backend cannot be opened"
                    : std::string("no such ") + std::string(facility) + " backend") +
             ", using the default",
             log::Level::Warning);
  }
  for (const BackendEntry<Interface>& entry : list) {
    if (!entry.real) continue;
    if (auto backend = entry.open()) return backend;
  }
  return fallback ? fallback() : nullptr;
}

}  // namespace plat

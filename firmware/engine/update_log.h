// The firmware updater's lines in the platform log ("### ...").
#pragma once

#include <string_view>

namespace praxen {

void updateLog(std::string_view line);

}  // namespace praxen

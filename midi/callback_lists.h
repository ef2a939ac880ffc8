// The callback records that the manager keeps and every connection copies.
#pragma once

#include <vector>

#include <hollin.h>

namespace hollin {

struct ReceiptCallbackData {
  HollinReceiptCallback callback = nullptr;
  bool external = false;
};

using ReceiptCallbackList = std::vector<ReceiptCallbackData>;
using ConnectionUpdateCallbackList = std::vector<HollinConnectionUpdateCallback>;

}  // namespace hollin

/*
 * Applies the framing code's acknowledge test to messages from the stream.
 */
#include "transfer/wifi/sysex_stream.h"

#include "transfer/framing/messages.h"

namespace carrow {

bool isAcknowledgeFromStream(std::span<const uint8_t> message) { return isAcknowledge(message); }

}  // namespace carrow

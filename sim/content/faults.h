// Faults the simulated instrument can be told to make, each one separately.
//
// A fault is armed with a trigger: "the n-th message of this kind" (counted
// from 0 within the current transfer, any kind when kind is unset). It fires
// once and then disarms itself, so the transfer after it runs clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/content/wire.h"

namespace sim::content {

struct Trigger {
  std::optional<Ah> kind;     // unset: messages of every kind count
  std::uint32_t occurrence = 0;  // 0 = the first matching message

  static Trigger any(std::uint32_t n = 0) { return {std::nullopt, n}; }
  static Trigger of(Ah kind, std::uint32_t n = 0) { return {kind, n}; }
};

struct AcknowledgeErrorFault {
  Trigger on;           // the received message whose acknowledge carries it
  std::uint8_t result;  // 1 = the instrument cancels; other values are its own error codes
};

struct CancelNoticeFault {
  Trigger on;                // the piece that is replaced by the notice
  std::uint8_t reason = 1;   // 1 = cancelled by the sending side
};

struct TruncateFault {
  Trigger on;                // the piece that is cut short
  std::size_t dropBytes = 1; // payload bytes removed from its end
};

// How a MIDI link cuts messages to the host into packets and packet lists
// (a transport setting, not one-shot; see virtual_midi_link.h). 0 means no
// limit: one packet per message, one list per packet.
struct SplitPlan {
  std::size_t bytesPerPacket = 0;
  std::size_t packetsPerList = 0;
};

struct FaultPlan {
  // While receiving from the host.
  std::optional<AcknowledgeErrorFault> acknowledgeError;
  std::optional<Trigger> dropAcknowledge;      // the message is taken but not acknowledged
  std::optional<Trigger> badAcknowledgeChecksum;

  // While sending to the host (the dump header counts as a message of its
  // header kind, AH 2-5).
  std::optional<Trigger> badPieceChecksum;
  std::optional<CancelNoticeFault> cancelNotice;
  // The piece is sent after the one that should follow it (two sample
  // packets, or the last packet of a sample and the first waveform, trade
  // places). Nothing happens when the piece is the last one.
  std::optional<Trigger> outOfOrder;
  std::optional<TruncateFault> truncate;
};

}  // namespace sim::content

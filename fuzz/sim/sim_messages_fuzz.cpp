// The simulator's content engine fed whatever a host might send, through
// its own System Exclusive assembler, with one sound slot filled so that
// requests reach the sending side too.
//
// Input: records of [flags][length: 2 bytes][bytes]. flags picks what the
// record is: the bytes as a stream (assembled into messages), the bytes as
// the payload of a bulk message with a correct byte count and checksum at
// the address of its first three bytes, an acknowledge of the last answer,
// or a request or push the instrument starts itself.
//
// Whatever comes, every message the engine answers with is one complete
// System Exclusive message whose data bytes have bit 7 clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/content/engine.h"
#include "sim/content/slot_store.h"
#include "sim/content/sysex_assembler.h"
#include "sim/content/wire.h"

namespace sc = sim::content;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkAnswers(const sc::ContentEngine::Messages& answers, sc::Bytes& last) {
  for (const sc::Bytes& m : answers) {
    check(m.size() >= 2 && m.front() == sc::kSysExStart && m.back() == sc::kSysExEnd);
    for (std::size_t i = 1; i + 1 < m.size(); ++i) check(m[i] < 0x80);
    last = m;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  sc::SlotStore store;
  sc::Bundle sound;
  sound.type = sc::FileType::Sound;
  sound.number = 5;
  sc::ItemPiece piece;
  piece.contentNumber = 5;
  piece.tag1 = "fuzz";
  piece.data.assign(1792, 0x5A);
  sound.sounds.push_back(piece);
  store.put(sound);
  sc::ContentEngine engine(store);
  sc::SysExAssembler assembler;
  sc::Bytes last;

  std::size_t at = 0;
  for (int records = 0; at + 3 <= size && records < 64; ++records) {
    const std::uint8_t flags = data[at];
    std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    const sc::ByteView bytes(data + at, length);
    at += length;
    switch (flags % 6) {
      case 0:
        assembler.feed(bytes, [&](sc::Bytes message) { checkAnswers(engine.onMessage(message), last); });
        break;
      case 1:
      case 2: {
        sc::Address address;
        sc::Bytes payload;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i < 3) {
            (i == 0 ? address.ah : i == 1 ? address.am : address.al) = bytes[i] & 0x7F;
          } else {
            payload.push_back(bytes[i] & 0x7F);
          }
        }
        if (payload.size() > 16000) payload.resize(16000);
        checkAnswers(engine.onMessage(sc::bulkMessage(address, payload)), last);
        break;
      }
      case 3:
        if (last.size() >= 11) {
          const std::uint8_t result = bytes.empty() ? 0 : bytes[0] & 0x7F;
          const std::uint16_t index = last.size() >= 15 ? sc::get14(last, 13) : 0;
          checkAnswers(engine.onMessage(sc::acknowledge(result, sc::addressOf(last), index, 0)), last);
        }
        break;
      case 4:
        checkAnswers(engine.startRequest(static_cast<sc::FileType>(bytes.empty() ? 1 : bytes[0] % 4),
                                         bytes.size() > 1 ? bytes[1] & 0x7F : 5),
                     last);
        break;
      default:
        checkAnswers(engine.startPush(sc::FileType::Sound, bytes.empty() ? 5 : bytes[0] & 0x7F), last);
        break;
    }
  }
  return 0;
}

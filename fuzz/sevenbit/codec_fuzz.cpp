// Fuzzes the block codec. The first two input bytes pick a 16-bit length or
// capacity, the rest is data. Every buffer is allocated at exactly the size
// the byte-count formulas give, so any read or write past it is caught.
//  - decode: arbitrary bytes decode as the reference decoder decodes them;
//  - encode: any capacity cut matches the reference encoder and never
//    writes more than the capacity;
//  - round trip: encode then decode gives the input back;
//  - string fields: always zero-padded to the field size.
#include "sevenbit/sevenbit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/sevenbit/reference_codec.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A heap block of exactly `size` bytes; for 0 a valid pointer to no bytes.
std::unique_ptr<uint8_t[]> exactBuffer(std::size_t size) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

void checkDecode(const uint8_t* data, std::size_t size, uint16_t lengthPick) {
    const uint16_t length = static_cast<uint16_t>(std::min<std::size_t>(lengthPick, size));
    auto encoded = exactBuffer(length);
    std::memcpy(encoded.get(), data, length);
    const uint32_t decodedLength = getDecodedByteCount(length);
    auto fast = exactBuffer(decodedLength);
    auto reference = exactBuffer(decodedLength);
    require(decode7BitArrayToBinary(encoded.get(), length, fast.get()) == decodedLength);
    require(sevenbit_reference::decode(encoded.get(), length, reference.get()) == decodedLength);
    require(std::memcmp(fast.get(), reference.get(), decodedLength) == 0);
    auto text = exactBuffer(decodedLength);
    require(decode7BitArrayToString(encoded.get(), length, reinterpret_cast<char*>(text.get())) ==
            decodedLength);
    require(std::memcmp(text.get(), fast.get(), decodedLength) == 0);
}

void checkEncodeCut(const uint8_t* source, uint32_t length, uint16_t capacity) {
    auto fast = exactBuffer(capacity);
    auto reference = exactBuffer(capacity);
    const uint16_t written = encodeBinaryTo7BitArray(source, length, fast.get(), capacity);
    require(written == sevenbit_reference::encode(source, length, reference.get(), capacity));
    require(written == std::min<uint32_t>(capacity, getEncodedByteCount(length)));
    require(std::memcmp(fast.get(), reference.get(), written) == 0);
}

void checkRoundTrip(const uint8_t* source, uint32_t length) {
    const uint32_t encodedLength = getEncodedByteCount(length);
    auto encoded = exactBuffer(encodedLength);
    require(encodeBinaryTo7BitArray(source, length, encoded.get(),
                                    static_cast<uint16_t>(encodedLength)) == encodedLength);
    for (uint32_t i = 0; i < encodedLength; ++i) {
        require((encoded[i] & 0x80) == 0);
    }
    auto decoded = exactBuffer(length);
    require(decode7BitArrayToBinary(encoded.get(), static_cast<uint16_t>(encodedLength),
                                    decoded.get()) == length);
    require(std::memcmp(decoded.get(), source, length) == 0);
}

void checkStringField(const uint8_t* data, std::size_t size, uint16_t fieldSize) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* terminated = text.c_str();  // stops at the first NUL in the input
    auto field = exactBuffer(fieldSize);
    require(encodeStringTo7BitArray(terminated, field.get(), fieldSize) == fieldSize);
    const uint32_t textLength = static_cast<uint32_t>(std::strlen(terminated));
    const uint32_t used = std::min<uint32_t>(fieldSize, getEncodedByteCount(textLength));
    for (uint32_t i = used; i < fieldSize; ++i) {
        require(field[i] == 0);
    }
    const uint32_t decodedLength = getDecodedByteCount(used);
    auto decoded = exactBuffer(decodedLength);
    require(decode7BitArrayToString(field.get(), static_cast<uint16_t>(used),
                                    reinterpret_cast<char*>(decoded.get())) == decodedLength);
    require(decodedLength <= textLength);
    require(std::memcmp(decoded.get(), terminated, decodedLength) == 0);
}

void checkIntegers(const uint8_t* data, std::size_t size) {
    if (size < 4) {
        return;
    }
    require(decode7BitArrayTo16BitInteger(data) == (uint32_t{data[0]} << 7) + data[1]);
    require(decode7BitArrayTo32BitInteger(data) == (uint32_t{data[0]} << 21) +
                                                       (uint32_t{data[1]} << 14) +
                                                       (uint32_t{data[2]} << 7) + data[3]);
    uint32_t value;
    std::memcpy(&value, data, sizeof value);
    uint8_t digits[4];
    encode32BitIntegerTo7BitArray(value, digits);
    require(decode7BitArrayTo32BitInteger(digits) == (value & 0x0FFFFFFF));
    encode16BitIntegerTo7BitArray(static_cast<uint16_t>(value), digits);
    require(decode7BitArrayTo16BitInteger(digits) == (value & 0x3FFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint16_t pick = static_cast<uint16_t>((data[0] << 8) | data[1]);
    data += 2;
    size -= 2;
    // Lengths past the 16-bit counts are cut; the largest block that
    // round-trips in one call is 57343 bytes.
    const uint32_t length = static_cast<uint32_t>(std::min<std::size_t>(size, 57343));

    checkDecode(data, size, pick);
    checkEncodeCut(data, length, pick);
    checkRoundTrip(data, length);
    checkStringField(data, std::min<std::size_t>(size, 65535), pick);
    checkIntegers(data, size);
    return 0;
}

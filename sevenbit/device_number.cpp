// The third byte of a transfer message: message kind in the high nibble,
// device number in the low nibble. Device numbers 0 and 1 are both ours.

#include "sevenbit/sevenbit.h"

extern "C" {

bool checkDeviceNumber(const uint8_t* message) {
    if (message == nullptr) {
        return false;
    }
    return (message[2] & 0x0E) == 0;
}

uint8_t* maskDeviceNumber(uint8_t* message) {
    if (message == nullptr) {
        return nullptr;
    }
    message[2] &= 0xF0;
    return message;
}

}  // extern "C"

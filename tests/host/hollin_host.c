/* A host of libhollin: prepare, register, list, connect, send. With
 * RAV_MIDI_BACKEND unset and no MIDI hardware the virtual MIDI system is
 * used, which holds no device unless a simulator added one. */
#include <hollin.h>

#include <string.h>

#include "host_check.h"

static int midi_updates = 0;
static void midi_on_update(bool connected, const char* name, const char* id, const char* type) {
  (void)connected; (void)name; (void)id; (void)type;
  ++midi_updates;
}
static void midi_on_list(void) {}
static void midi_on_receipt(uint64_t timeStamp, uint64_t size, uint8_t* message) {
  (void)timeStamp; (void)size; (void)message;
}

int main(void) {
  const uint8_t note[3] = {0x90, 0x3C, 0x40};
  uint64_t n;

  CHECK(HollinGetNumberOfDevices() == 0); /* before HollinPrepareCore: no manager */
  CHECK(HollinGetDeviceName(0) == NULL);
  CHECK(!HollinSendMessage(note, 3));

  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(midi_on_update);
  HollinAddDeviceListUpdateCallback(midi_on_list);
  HollinAddReceiptCallback(midi_on_receipt, true);

  n = HollinGetNumberOfDevices();
  CHECK(strcmp(HollinGetDeviceName(n), "") == 0); /* at the end of the list: "" */
  CHECK(strcmp(HollinGetDeviceID(n), "") == 0);
  if (n > 0) {
    CHECK(HollinConnectToDevice(HollinGetDeviceName(0), HollinGetDeviceID(0), HollinGetDeviceType(0)));
    CHECK(HollinGetConnectedDeviceName() != NULL);
    CHECK(midi_updates == 1); /* connected true, on this thread */
    CHECK(HollinSendMessage(note, 3));
  } else {
    CHECK(HollinConnectToDevice("Session", "1:0", "network")); /* true, connects nothing */
    CHECK(HollinGetConnectedDeviceName() == NULL);
    CHECK(!HollinSendMessage(note, 3)); /* no connection: not sent */
  }
  CHECK(HollinDisconnectToDevice());
  CHECK(HollinGetConnectedDeviceName() == NULL);
  CHECK(!HollinSendMessage(note, 3));
  HollinRemoveReceiptCallback(midi_on_receipt);
  HollinRemoveConnectionUpdateCallback(midi_on_update);
  HollinTerminateCore();
  return host_result("hollin host");
}

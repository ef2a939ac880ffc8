/* A host application's use of the libraries, written against the public
 * headers only. Each section drives one library's flow through its exported
 * functions and exits non-zero at the first wrong answer. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <hollin.h>
#include <carrow.h>
#include <praxen.h>
#include <tolvane.h>
#include <whistan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The seven-bit codec as both libraries export it. */
static void codec_flow(void) {
  uint8_t source[300], encoded[400], decoded[300];
  uint8_t digits[4];
  uint8_t field[50];
  uint8_t message[3] = {0xF0, 0x43, 0x01};
  uint32_t i;
  uint16_t n, m;

  for (i = 0; i < sizeof source; ++i) source[i] = (uint8_t)(i * 37u + 11u);
  n = encodeBinaryTo7BitArray(source, sizeof source, encoded, sizeof encoded);
  CHECK(n == getEncodedByteCount(sizeof source));
  for (i = 0; i < n; ++i) CHECK(encoded[i] < 0x80);
  m = decode7BitArrayToBinary(encoded, n, decoded);
  CHECK(m == sizeof source);
  CHECK(memcmp(source, decoded, sizeof source) == 0);
  CHECK(getDecodedByteCount(n) == sizeof source);

  encode32BitIntegerTo7BitArray(0x0ABCDEFu, digits);
  CHECK(decode7BitArrayTo32BitInteger(digits) == 0x0ABCDEFu);
  encode16BitIntegerTo7BitArray(300, digits);
  CHECK(digits[0] == 2 && digits[1] == 44);
  CHECK(decode7BitArrayTo16BitInteger(digits) == 300);

  CHECK(encodeStringTo7BitArray("abc", field, sizeof field) == sizeof field);
  CHECK(field[0] == 0 && field[1] == 'a' && field[3] == 'c' && field[4] == 0 && field[49] == 0);

  CHECK(checkDeviceNumber(message));
  CHECK(maskDeviceNumber(message) == message && message[2] == 0);
}

/* libhollin: prepare, register, list, connect, send. With RAV_MIDI_BACKEND
 * unset the virtual MIDI system is used, which holds no device unless a
 * simulator added one. */
static int midi_updates = 0;
static void midi_on_update(bool connected, const char* name, const char* id, const char* type) {
  (void)connected; (void)name; (void)id; (void)type;
  ++midi_updates;
}
static void midi_on_list(void) {}
static void midi_on_receipt(uint64_t timeStamp, uint64_t size, uint8_t* message) {
  (void)timeStamp; (void)size; (void)message;
}

static void midi_flow(void) {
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
}

/* libcarrow without an instrument: every refusal comes back from the start
 * function at once and no callback is called. */
static int transfer_callbacks = 0;
static void on_transfer(int state, int value, int contentNumber) {
  (void)state; (void)value; (void)contentNumber;
  ++transfer_callbacks;
}

static void carrow_flow(void) {
  char destination[] = "/tmp/host-flow-XXXXXX";
  CHECK(mkdtemp(destination) != NULL);
  CarrowSetFileSendCallback(on_transfer);
  CarrowSetFileReceiveCallback(on_transfer);

  CHECK(CarrowSendFiles(CARROW_FILE_TYPE_SOUND, 1, NULL, 0, 0, 0, 0) == CARROW_RESULT_EMPTY_PATH);
  CHECK(CarrowSendFiles(CARROW_FILE_TYPE_SOUND, 1, "/nonexistent/content", 0, 0, 0, 0) ==
        CARROW_RESULT_DIRECTORY_MISSING);
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_PROJECT, 1, destination, "../elsewhere") ==
        CARROW_RESULT_INVALID_PROJECT_UUID);
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, 16384, destination, NULL) == CARROW_RESULT_OUT_OF_RANGE);
  /* libhollin holds no connection now. */
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, 300, destination, NULL) == CARROW_RESULT_NOT_SENT);
  CHECK(transfer_callbacks == 0);

  CarrowResetFileSendCallback();
  CarrowResetFileReceiveCallback();
  {
    char command[64];
    snprintf(command, sizeof command, "rm -rf %s", destination);
    CHECK(system(command) == 0);
  }
}

/* libcarrow over WiFi: refused starts come back at once, before any link is
 * opened, and no callback is called; a cancel with no WiFi send does
 * nothing. */
static void carrow_wifi_flow(void) {
  char destination[] = "/tmp/host-flow-wifi-XXXXXX";
  CHECK(mkdtemp(destination) != NULL);
  transfer_callbacks = 0;
  CarrowSetFileSendCallback(on_transfer);
  CarrowSetFileReceiveCallback(on_transfer);

  CHECK(CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 1, NULL, 0, 0, 0, 0, "127.0.0.1", 1) ==
        CARROW_RESULT_EMPTY_PATH);
  CHECK(CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 1, "/nonexistent/content", 0, 0, 0, 0, "127.0.0.1", 1) ==
        CARROW_RESULT_DIRECTORY_MISSING);
  CHECK(CarrowRequestFilesViaWiFi(CARROW_FILE_TYPE_PROJECT, 1, destination, "../elsewhere", "127.0.0.1", 1) ==
        CARROW_RESULT_INVALID_PROJECT_UUID);
  /* No address: no link can be opened. */
  CHECK(CarrowRequestFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 300, destination, NULL, NULL, 1) ==
        CARROW_RESULT_NOT_SENT);
  CarrowCancelSendingFilesViaWiFi();
  CHECK(transfer_callbacks == 0);

  CarrowSetFileSendCallback(NULL);
  CarrowSetFileReceiveCallback(NULL);
  {
    char command[64];
    snprintf(command, sizeof command, "rm -rf %s", destination);
    CHECK(system(command) == 0);
  }
}

/* libpraxen without an instrument: the refusals come back from the start
 * functions at once and no report is made; cancel and resume with nothing
 * running do nothing. */
static int update_reports = 0;
static void on_update(int type, int value, const char* message) {
  (void)type; (void)value; (void)message;
  ++update_reports;
}

static void praxen_flow(void) {
  char path[] = "/tmp/host-flow-firmware-XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  CHECK(write(fd, "x", 1) == 1);
  close(fd);
  CHECK(PraxenStartUpdatingViaMidi("/nonexistent/firmware.bin", 6, on_update) == PRAXEN_START_NO_FILE);
  /* libhollin holds no connection now. */
  CHECK(PraxenStartUpdatingViaMidi(path, 6, on_update) == PRAXEN_START_NOT_CONNECTED);
  CHECK(PraxenStartUpdatingViaWiFi(path, 6, NULL, 5000, 0, on_update) == PRAXEN_START_INVALID_ARGUMENT);
  CHECK(PraxenStartUpdatingViaWiFi(path, 0, "127.0.0.1", 5000, 0, on_update) == PRAXEN_START_INVALID_ARGUMENT);
  PraxenCancelUpdating();
  PraxenResumeUpdating();
  CHECK(update_reports == 0);
  CHECK(strcmp(PraxenResultText(PRAXEN_RESULT_CANCELLED), "cancelled") == 0);
  CHECK(strcmp(PraxenResultText(-5), "unknown result") == 0);
  unlink(path);
}

/* libwhistan's refusals and its answers without an input device. */
static void whistan_on_samples(const float* samples, int count, double sampleTime) {
  (void)samples;
  (void)count;
  (void)sampleTime;
}

static void whistan_flow(void) {
  int i, count;
  CHECK(!WhistanStartRecording(NULL));
  CHECK(!WhistanStartRecording(""));
  CHECK(!WhistanStartRecording("/tmp/take.no-such-extension"));
  CHECK(!WhistanStartWithDevice("no such input device"));
  CHECK(WhistanDeviceName() != NULL);
  count = WhistanInputDeviceCount();
  for (i = 0; i < count; ++i) CHECK(WhistanInputDeviceName(i) != NULL);
  CHECK(WhistanInputDeviceName(count) == NULL);
  WhistanSetSamplingCallback(whistan_on_samples);
  WhistanStopSamplingRecording();
  WhistanSetSamplingCallback(NULL);
  WhistanStopRecording();
  CHECK(WhistanDeviceConnected());
  CHECK(!isHeadsetConnected());
  WhistanStart();
  WhistanResetAudioRouteToSpeaker();
  WhistanResetAudioRouteToDefault();
}

int main(void) {
  codec_flow();
  praxen_flow();
  whistan_flow();
  midi_flow();
  carrow_flow();
  carrow_wifi_flow();
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("host flow passed");
  return 0;
}

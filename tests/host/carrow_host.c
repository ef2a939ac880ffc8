/* A host of libcarrow without an instrument: the codec, the result words,
 * and every refusal of the start functions, which come back at once with no
 * callback. libhollin and libtolvane come along through libcarrow. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <carrow.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_check.h"
#include "codec_checks.h"

static int transfer_callbacks = 0;
static void on_transfer(int state, int value, int contentNumber) {
  (void)state; (void)value; (void)contentNumber;
  ++transfer_callbacks;
}

static void result_words(void) {
  CHECK(strcmp(CarrowResultText(CARROW_RESULT_SUCCESS), "success") == 0);
  CHECK(strcmp(CarrowResultText(CARROW_RESULT_NOTHING_TO_SEND), "the instrument has nothing to send") == 0);
  CHECK(strcmp(CarrowResultText(0x7E), "an error code of the instrument") == 0);
}

static void midi_refusals(const char* destination) {
  CHECK(CarrowSendFiles(CARROW_FILE_TYPE_SOUND, 1, NULL, 0, 0, 0, 0) == CARROW_RESULT_EMPTY_PATH);
  CHECK(CarrowSendFiles(CARROW_FILE_TYPE_SOUND, 1, "/nonexistent/content", 0, 0, 0, 0) ==
        CARROW_RESULT_DIRECTORY_MISSING);
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_PROJECT, 1, destination, "../elsewhere") ==
        CARROW_RESULT_INVALID_PROJECT_UUID);
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, 16384, destination, NULL) == CARROW_RESULT_OUT_OF_RANGE);
  /* libhollin holds no connection. */
  CHECK(CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, 300, destination, NULL) == CARROW_RESULT_NOT_SENT);
}

static void wifi_refusals(const char* destination) {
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
}

int main(void) {
  char destination[] = "/tmp/carrow-host-XXXXXX";
  CHECK(mkdtemp(destination) != NULL);
  codec_checks();
  {
    uint8_t message[3] = {0xF0, 0x43, 0x01};
    CHECK(checkDeviceNumber(message));
    CHECK(maskDeviceNumber(message) == message && message[2] == 0);
  }
  result_words();

  CarrowSetFileSendCallback(on_transfer);
  CarrowSetFileReceiveCallback(on_transfer);
  midi_refusals(destination);
  wifi_refusals(destination);
  CHECK(transfer_callbacks == 0);
  CarrowSetFileSendCallback(NULL);
  CarrowSetFileReceiveCallback(NULL);

  /* A refused request wrote nothing there. */
  CHECK(rmdir(destination) == 0);
  return host_result("carrow host");
}

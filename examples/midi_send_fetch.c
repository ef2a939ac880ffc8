/* Send a sound to the instrument over MIDI and fetch it back.
 *
 *   usage: midi_send_fetch DEVICE-NAME SOUND-DIR DEST-DIR [NUMBER]
 *
 * SOUND-DIR is a content directory (sound.xml, waveformN.xml, sampleN.xml
 * and their .bin files; `groovebox-host example sound DIR` writes one).
 * The sound is stored under NUMBER (default 300) and fetched back into
 * DEST-DIR/<UUID>.
 *
 * Build against an installed tree (it calls Hollin* and Carrow*, so it
 * lists both names):
 *   cc -std=c99 midi_send_fetch.c $(pkg-config --cflags --libs carrow hollin) -lpthread -o midi_send_fetch
 */
#define _POSIX_C_SOURCE 200809L

#include <carrow.h>
#include <hollin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transfer_wait.h"

static int connect_named(const char* wanted) {
  uint64_t i, n = HollinGetNumberOfDevices();
  for (i = 0; i < n; ++i) {
    if (strcmp(HollinGetDeviceName(i), wanted) == 0 || strcmp(HollinGetDeviceID(i), wanted) == 0)
      return HollinConnectToDevice(HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)) &&
             HollinGetConnectedDeviceName() != NULL;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char *device, *sound, *dest;
  int number, started, result;
  if (argc < 4) {
    fprintf(stderr, "usage: midi_send_fetch DEVICE-NAME SOUND-DIR DEST-DIR [NUMBER]\n");
    return 2;
  }
  device = argv[1];
  sound = argv[2];
  dest = argv[3];
  number = argc > 4 ? atoi(argv[4]) : 300;

  HollinPrepareCore();
  if (!connect_named(device)) {
    fprintf(stderr, "midi_send_fetch: cannot connect to a MIDI device named \"%s\"\n", device);
    return 1;
  }
  CarrowSetFileSendCallback(on_transfer);
  CarrowSetFileReceiveCallback(on_transfer);

  /* Send: the counts of the directory's pieces, one sound. */
  transfer_reset();
  started = CarrowSendFiles(CARROW_FILE_TYPE_SOUND, (uint16_t)number, sound, 1, 0, count_numbered(sound, "waveform"),
                            count_numbered(sound, "sample"));
  result = started == CARROW_RESULT_SUCCESS ? transfer_wait() : started;
  printf("send: %s (0x%02X)\n", CarrowResultText(result), result);
  if (result != CARROW_RESULT_SUCCESS) return 1;

  /* Fetch: it lands in dest/<the sound's UUID>. */
  transfer_reset();
  started = CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, (uint16_t)number, dest, NULL);
  result = started == CARROW_RESULT_SUCCESS ? transfer_wait() : started;
  printf("fetch: %s (0x%02X)\n", CarrowResultText(result), result);

  HollinDisconnectToDevice();
  HollinTerminateCore();
  return result == CARROW_RESULT_SUCCESS ? 0 : 1;
}

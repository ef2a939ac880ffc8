/* Update the instrument's firmware over MIDI, connecting to it again each
 * time it comes back after one of the update's reboots.
 *
 *   usage: firmware_update DEVICE-NAME FIRMWARE-FILE
 *
 * The instrument leaves the MIDI system at each reboot and comes back as a
 * new device of the same name; libpraxen waits for it, the host connects
 * to it again through libhollin (here: a look every 100 ms while nothing
 * is connected). `groovebox-host firmware-example FILE` writes a firmware
 * file to try.
 *
 * Build against an installed tree:
 *   cc -std=c99 firmware_update.c $(pkg-config --cflags --libs praxen hollin) -lpthread -o firmware_update
 */
#define _POSIX_C_SOURCE 200809L

#include <hollin.h>
#include <praxen.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int result = -1;

/* On the update's own thread. */
static void on_update(int type, int value, const char* message) {
  pthread_mutex_lock(&lock);
  switch (type) {
    case 6: printf("state: %s\n", message); break;
    case 4: if (value % 25 == 0) printf("total %d%%\n", value); break;
    case 7: printf("link error: %s\n", message); break;
    case 3: result = value; break;
    default: break;
  }
  fflush(stdout);
  pthread_mutex_unlock(&lock);
}

static int connect_named(const char* wanted) {
  uint64_t i, n = HollinGetNumberOfDevices();
  for (i = 0; i < n; ++i) {
    if (strcmp(HollinGetDeviceName(i), wanted) == 0)
      return HollinConnectToDevice(HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)) &&
             HollinGetConnectedDeviceName() != NULL;
  }
  return 0;
}

int main(int argc, char** argv) {
  const struct timespec tenth = {0, 100000000L};
  const char *device, *file;
  int started, ended = -1;
  if (argc != 3) {
    fprintf(stderr, "usage: firmware_update DEVICE-NAME FIRMWARE-FILE\n");
    return 2;
  }
  device = argv[1];
  file = argv[2];
  HollinPrepareCore();
  if (!connect_named(device)) {
    fprintf(stderr, "firmware_update: cannot connect to a MIDI device named \"%s\"\n", device);
    return 1;
  }
  started = PraxenStartUpdatingViaMidi(file, 2 | 4, on_update);
  if (started != PRAXEN_START_OK) {
    fprintf(stderr, "firmware_update: the update did not start (%d)\n", started);
    return 1;
  }
  while (ended < 0) {
    nanosleep(&tenth, NULL);
    pthread_mutex_lock(&lock);
    ended = result;
    pthread_mutex_unlock(&lock);
    /* Back after a reboot: connect again. */
    if (ended < 0 && HollinGetConnectedDeviceName() == NULL && connect_named(device))
      printf("connected to \"%s\" again\n", device), fflush(stdout);
  }
  printf("update: %s (%d)\n", PraxenResultText(ended), ended);
  HollinDisconnectToDevice();
  HollinTerminateCore();
  return ended == PRAXEN_RESULT_COMPLETED ? 0 : 1;
}

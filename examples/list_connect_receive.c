/* List the MIDI devices, connect to the instrument and print the messages
 * it sends for a few seconds.
 *
 *   usage: list_connect_receive [DEVICE-NAME [SECONDS]]
 *
 * Without a name it connects to the first device that answers the
 * universal Identity Request (F0 7E 00 06 01 F7) with the instrument's
 * Identity Reply (F0 7E 7F 06 02 43 ...).
 *
 * Build against an installed tree:
 *   cc -std=c99 list_connect_receive.c $(pkg-config --cflags --libs hollin) -lpthread -o list_connect_receive
 */
#define _POSIX_C_SOURCE 200809L

#include <hollin.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int identity_seen = 0;

/* Runs on a thread of the library with a copy of the message. */
static void on_message(uint64_t timeStamp, uint64_t size, uint8_t* message) {
  uint64_t i;
  pthread_mutex_lock(&lock);
  if (size >= 6 && message[0] == 0xF0 && message[1] == 0x7E && message[3] == 0x06 && message[4] == 0x02 &&
      message[5] == 0x43)
    identity_seen = 1;
  printf("received %llu bytes (time %llu):", (unsigned long long)size, (unsigned long long)timeStamp);
  for (i = 0; i < size && i < 16; ++i) printf(" %02X", message[i]);
  printf("%s\n", size > 16 ? " ..." : "");
  fflush(stdout);
  pthread_mutex_unlock(&lock);
}

static void on_connection(bool connected, const char* name, const char* id, const char* type) {
  printf("%s \"%s\" (%s, %s)\n", connected ? "connected to" : "disconnected from", name, id, type);
  fflush(stdout);
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* Connects to device i and asks for its identity; answers whether the
 * instrument's reply came within half a second. */
static int answers_as_instrument(uint64_t i) {
  static const uint8_t identity_request[6] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
  int seen, waited;
  if (strcmp(HollinGetDeviceType(i), "native") != 0 || strncmp(HollinGetDeviceName(i), "Midi Through", 12) == 0)
    return 0;
  if (!HollinConnectToDevice(HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i))) return 0;
  pthread_mutex_lock(&lock);
  identity_seen = 0;
  pthread_mutex_unlock(&lock);
  HollinSendMessage(identity_request, sizeof identity_request);
  for (waited = 0; waited < 500; waited += 20) {
    pthread_mutex_lock(&lock);
    seen = identity_seen;
    pthread_mutex_unlock(&lock);
    if (seen) return 1;
    sleep_ms(20);
  }
  HollinDisconnectToDevice();
  return 0;
}

int main(int argc, char** argv) {
  const char* wanted = argc > 1 ? argv[1] : NULL;
  const int seconds = argc > 2 ? atoi(argv[2]) : 3;
  uint64_t i, n;
  int connected = 0;

  HollinPrepareCore();
  HollinAddConnectionUpdateCallback(on_connection);
  HollinAddReceiptCallback(on_message, true); /* true: a copy, on the library's receipt queue */

  n = HollinGetNumberOfDevices();
  printf("%llu MIDI device(s):\n", (unsigned long long)n);
  for (i = 0; i < n; ++i) printf("  %-32s %-12s %s\n", HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i));

  for (i = 0; i < n && !connected; ++i) {
    if (wanted) {
      if (strcmp(HollinGetDeviceName(i), wanted) == 0 || strcmp(HollinGetDeviceID(i), wanted) == 0)
        connected = HollinConnectToDevice(HollinGetDeviceName(i), HollinGetDeviceID(i), HollinGetDeviceType(i)) &&
                    HollinGetConnectedDeviceName() != NULL;
    } else {
      connected = answers_as_instrument(i);
    }
  }
  if (!connected) {
    fprintf(stderr, "list_connect_receive: %s\n",
            wanted ? "no MIDI device of that name" : "no MIDI device answered as the instrument");
    HollinTerminateCore();
    return 1;
  }
  printf("receiving from \"%s\" for %d s\n", HollinGetConnectedDeviceName(), seconds);
  fflush(stdout);
  sleep_ms(seconds * 1000L);

  HollinRemoveReceiptCallback(on_message);
  HollinDisconnectToDevice();
  HollinRemoveConnectionUpdateCallback(on_connection);
  HollinTerminateCore();
  return 0;
}

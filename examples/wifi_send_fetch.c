/* Find the instrument on the network, send it a sound over the TCP link
 * and fetch it back.
 *
 *   usage: wifi_send_fetch SOUND-DIR DEST-DIR [NAME | ADDRESS PORT]
 *
 * Without ADDRESS PORT the instrument is found by DNS-SD discovery (type
 * "_vizud._ure", domain "local"): NAME resolves that instance, no name
 * takes the first instrument the browse reports.
 *
 * Build against an installed tree:
 *   cc -std=c99 wifi_send_fetch.c $(pkg-config --cflags --libs carrow tolvane) -lpthread -o wifi_send_fetch
 */
#define _POSIX_C_SOURCE 200809L

#include <carrow.h>
#include <tolvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transfer_wait.h"

static char found_address[64];
static int found_port = 0;
static int search_ended = 0;

/* On the library's main queue: 0 found, 1 the name did not resolve, 2 the
 * browse ended. */
static void on_search(int result, const char* address, int port) {
  pthread_mutex_lock(&transfer_lock);
  if (result == 0 && address && !found_port) {
    snprintf(found_address, sizeof found_address, "%s", address);
    found_port = port;
  }
  if (result != 0 || found_port) search_ended = 1;
  pthread_cond_broadcast(&transfer_changed);
  pthread_mutex_unlock(&transfer_lock);
}

static int discover(const char* name) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  TolvaneSetIPAddressSearchCallback(on_search);
  TolvaneSearchIPAddress(name);
  pthread_mutex_lock(&transfer_lock);
  while (!search_ended && pthread_cond_timedwait(&transfer_changed, &transfer_lock, &until) == 0) {
  }
  pthread_mutex_unlock(&transfer_lock);
  TolvaneSetIPAddressSearchCallback(NULL);
  return found_port != 0;
}

int main(int argc, char** argv) {
  const char *sound, *dest;
  int started, result;
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: wifi_send_fetch SOUND-DIR DEST-DIR [NAME | ADDRESS PORT]\n");
    return 2;
  }
  sound = argv[1];
  dest = argv[2];
  if (argc == 5) {
    snprintf(found_address, sizeof found_address, "%s", argv[3]);
    found_port = atoi(argv[4]);
  } else if (!discover(argc == 4 ? argv[3] : NULL)) {
    fprintf(stderr, "wifi_send_fetch: no instrument found by DNS-SD discovery\n");
    return 1;
  }
  printf("the instrument is at %s:%d\n", found_address, found_port);

  CarrowSetFileSendCallback(on_transfer);
  CarrowSetFileReceiveCallback(on_transfer);
  transfer_reset();
  started = CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 300, sound, 1, 0, count_numbered(sound, "waveform"),
                                   count_numbered(sound, "sample"), found_address, found_port);
  result = started == CARROW_RESULT_SUCCESS ? transfer_wait() : started;
  printf("send: %s (0x%02X)\n", CarrowResultText(result), result);
  if (result != CARROW_RESULT_SUCCESS) return 1;

  transfer_reset();
  started = CarrowRequestFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 300, dest, NULL, found_address, found_port);
  result = started == CARROW_RESULT_SUCCESS ? transfer_wait() : started;
  printf("fetch: %s (0x%02X)\n", CarrowResultText(result), result);
  return result == CARROW_RESULT_SUCCESS ? 0 : 1;
}

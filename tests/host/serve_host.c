/* A host program of its own against the installed libraries and the
 * installed instrument (groovebox-host serve in another process): it sends
 * a sound to the instrument and fetches it back, over MIDI (a device of
 * the machine, by name) or over the TCP link.
 *
 * usage: serve_host midi DEVICE-NAME CONTENT-DIR DEST
 *        serve_host wifi ADDRESS PORT CONTENT-DIR DEST */
#define _POSIX_C_SOURCE 200809L

#include <carrow.h>
#include <hollin.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host_check.h"

enum { kNumber = 5, kWaitSeconds = 60 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
static int end_value = -1;
static int has_ended = 0;

static void on_end(int state, int value, int contentNumber) {
  (void)contentNumber;
  if (state != 2) return; /* progress */
  pthread_mutex_lock(&lock);
  end_value = value;
  has_ended = 1;
  pthread_cond_signal(&ended);
  pthread_mutex_unlock(&lock);
}

/* The end's result, or -1 when none came in time. */
static int wait_for_end(void) {
  struct timespec until;
  int value;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kWaitSeconds;
  pthread_mutex_lock(&lock);
  while (!has_ended) {
    if (pthread_cond_timedwait(&ended, &lock, &until) != 0) break;
  }
  value = has_ended ? end_value : -1;
  has_ended = 0;
  pthread_mutex_unlock(&lock);
  return value;
}

/* How many of dir/<stem>0.xml, <stem>1.xml, ... there are. */
static int count_numbered(const char* dir, const char* stem) {
  char path[4096];
  int n = 0;
  for (;;) {
    snprintf(path, sizeof path, "%s/%s%d.xml", dir, stem, n);
    if (access(path, R_OK) != 0) return n;
    ++n;
  }
}

/* Connects the MIDI device of that name, waiting for it to be listed. */
static int connect_by_name(const char* name) {
  int tries;
  HollinPrepareCore();
  for (tries = 0; tries < 100; ++tries) {
    uint64_t i, n = HollinGetNumberOfDevices();
    for (i = 0; i < n; ++i) {
      if (strcmp(HollinGetDeviceName(i), name) == 0) {
        return HollinConnectToDevice(name, HollinGetDeviceID(i), HollinGetDeviceType(i)) &&
               HollinGetConnectedDeviceName() != NULL && strcmp(HollinGetConnectedDeviceName(), name) == 0;
      }
    }
    {
      const struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  fprintf(stderr, "serve_host: no MIDI device named \"%s\"\n", name);
  return 0;
}

int main(int argc, char** argv) {
  const int wifi = argc == 6 && strcmp(argv[1], "wifi") == 0;
  const char *content, *dest;
  int waveforms, samples, result;
  if (!wifi && !(argc == 5 && strcmp(argv[1], "midi") == 0)) {
    fprintf(stderr, "usage: serve_host midi DEVICE-NAME CONTENT-DIR DEST | wifi ADDRESS PORT CONTENT-DIR DEST\n");
    return 2;
  }
  content = argv[argc - 2];
  dest = argv[argc - 1];
  waveforms = count_numbered(content, "waveform");
  samples = count_numbered(content, "sample");
  {
    char path[4096];
    snprintf(path, sizeof path, "%s/sound.xml", content);
    CHECK(access(path, R_OK) == 0);
  }
  CarrowSetFileSendCallback(on_end);
  CarrowSetFileReceiveCallback(on_end);
  if (wifi) {
    const int port = atoi(argv[3]);
    result = CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, kNumber, content, 1, 0, waveforms, samples, argv[2], port);
    CHECK(result == CARROW_RESULT_SUCCESS);
    if (result == CARROW_RESULT_SUCCESS) CHECK(wait_for_end() == CARROW_RESULT_SUCCESS);
    result = CarrowRequestFilesViaWiFi(CARROW_FILE_TYPE_SOUND, kNumber, dest, NULL, argv[2], port);
    CHECK(result == CARROW_RESULT_SUCCESS);
    if (result == CARROW_RESULT_SUCCESS) CHECK(wait_for_end() == CARROW_RESULT_SUCCESS);
  } else {
    CHECK(connect_by_name(argv[2]));
    result = CarrowSendFiles(CARROW_FILE_TYPE_SOUND, kNumber, content, 1, 0, waveforms, samples);
    CHECK(result == CARROW_RESULT_SUCCESS);
    if (result == CARROW_RESULT_SUCCESS) CHECK(wait_for_end() == CARROW_RESULT_SUCCESS);
    result = CarrowRequestFiles(CARROW_FILE_TYPE_SOUND, kNumber, dest, NULL);
    CHECK(result == CARROW_RESULT_SUCCESS);
    if (result == CARROW_RESULT_SUCCESS) CHECK(wait_for_end() == CARROW_RESULT_SUCCESS);
    HollinTerminateCore();
  }
  CarrowSetFileSendCallback(NULL);
  CarrowSetFileReceiveCallback(NULL);
  return host_result("serve_host");
}

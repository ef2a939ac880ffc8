/* A host that sends a sound and fetches it back over the TCP link, with
 * the libraries' log routed into its own callback (or, with "--stderr",
 * left on standard error as RAV_LOG says). It writes nothing on standard
 * output itself, so every byte there would be a library's: the test runs it
 * with standard output captured and expects none.
 * usage: quiet_host [--stderr] SOUND-DIR DEST-DIR PORT */
#define _POSIX_C_SOURCE 200809L

#include <carrow.h>
#include <hollin.h>
#include <tolvane.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define HOST_RESULT_UNUSED
#include "host_check.h"

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int send_result = -1, receive_result = -1;

/* Lines seen per library and level (index 0: out of range). */
static int lines[3][5];
static int hollin_own_lines = 0;

static void count(int library, int level, const char* subsystem, const char* text) {
  pthread_mutex_lock(&mutex);
  ++lines[library][level >= 1 && level <= 4 ? level : 0];
  if (library == 0 && strcmp(subsystem, "hollin") == 0) ++hollin_own_lines;
  pthread_mutex_unlock(&mutex);
  CHECK(text != NULL && subsystem != NULL);
}
static void on_hollin(int level, const char* subsystem, const char* text, void* context) {
  CHECK(context == (void*)&lines[0]);
  count(0, level, subsystem, text);
}
static void on_carrow(int level, const char* subsystem, const char* text, void* context) {
  (void)context;
  count(1, level, subsystem, text);
}
static void on_tolvane(int level, const char* subsystem, const char* text, void* context) {
  (void)context;
  count(2, level, subsystem, text);
}

static void on_send(int state, int value, int contentNumber) {
  (void)contentNumber;
  if (state != 2) return;
  pthread_mutex_lock(&mutex);
  send_result = value;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}
static void on_receive(int state, int value, int contentNumber) {
  (void)contentNumber;
  if (state != 2) return;
  pthread_mutex_lock(&mutex);
  receive_result = value;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

/* How many files dir/<stem>N.xml there are. */
static int count_numbered(const char* dir, const char* stem) {
  char path[4096];
  int n = 0;
  for (;; ++n) {
    snprintf(path, sizeof path, "%s/%s%d.xml", dir, stem, n);
    if (access(path, F_OK) != 0) return n;
  }
}

/* Waits up to 60 s for *result to be set; answers it. */
static int wait_for(int* result) {
  struct timespec until;
  int r;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&mutex);
  while (*result < 0 && pthread_cond_timedwait(&changed, &mutex, &until) == 0) {
  }
  r = *result;
  pthread_mutex_unlock(&mutex);
  return r;
}

int main(int argc, char** argv) {
  const int own_log = !(argc > 1 && strcmp(argv[1], "--stderr") == 0);
  const char* sound_dir;
  const char* dest;
  int port;
  if (argc != (own_log ? 4 : 5)) {
    fprintf(stderr, "usage: quiet_host [--stderr] SOUND-DIR DEST-DIR PORT\n");
    return 2;
  }
  sound_dir = argv[own_log ? 1 : 2];
  dest = argv[own_log ? 2 : 3];
  port = atoi(argv[own_log ? 3 : 4]);
  if (own_log) {
    HollinSetLogCallback(on_hollin, &lines[0], HOLLIN_LOG_DEBUG);
    CarrowSetLogCallback(on_carrow, NULL, CARROW_LOG_DEBUG);
    TolvaneSetLogCallback(on_tolvane, NULL, TOLVANE_LOG_DEBUG);
  }
  /* libhollin's own lines ("initialized", the callbacks registered, the
   * device list) come with these. */
  HollinPrepareCore();
  (void)HollinGetNumberOfDevices();
  CarrowSetFileSendCallback(on_send);
  CarrowSetFileReceiveCallback(on_receive);

  CHECK(CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 300, sound_dir, 1, 0, count_numbered(sound_dir, "waveform"),
                                count_numbered(sound_dir, "sample"), "127.0.0.1", port) ==
        CARROW_RESULT_SUCCESS);
  CHECK(wait_for(&send_result) == CARROW_RESULT_SUCCESS);
  CHECK(CarrowRequestFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 300, dest, NULL, "127.0.0.1", port) ==
        CARROW_RESULT_SUCCESS);
  CHECK(wait_for(&receive_result) == CARROW_RESULT_SUCCESS);
  /* A send that is refused: one error line of libcarrow. */
  send_result = -1;
  if (CarrowSendFilesViaWiFi(CARROW_FILE_TYPE_SOUND, 301, dest, 1, 0, 0, 1, "127.0.0.1", port) ==
      CARROW_RESULT_SUCCESS)
    (void)wait_for(&send_result);

  if (own_log) {
    pthread_mutex_lock(&mutex);
    CHECK(hollin_own_lines > 0);           /* libhollin's own lines, named "hollin" */
    CHECK(lines[0][HOLLIN_LOG_DEBUG] > 0); /* ... at the debug level */
    CHECK(lines[1][CARROW_LOG_ERROR] > 0); /* the refused send */
    CHECK(lines[0][0] + lines[1][0] + lines[2][0] == 0);
    pthread_mutex_unlock(&mutex);
    /* Removed: nothing more arrives, standard error takes over. */
    HollinSetLogCallback(NULL, NULL, 0);
    CarrowSetLogCallback(NULL, NULL, 0);
    TolvaneSetLogCallback(NULL, NULL, 0);
  }
  HollinTerminateCore();
  /* The verdict on standard error too: standard output stays the libraries'. */
  if (failures) fprintf(stderr, "quiet host: %d check(s) failed\n", failures);
  return failures ? 1 : 0;
}

/* Record the instrument's audio stream over the TCP link into a WAVE file.
 *
 *   usage: record_stream ADDRESS PORT FILE.wav [SECONDS]
 *
 * The instrument is asked to stream; after SECONDS (default 3) it is asked
 * to end, and its answer closes the file. The WAVE file is 44100 Hz,
 * stereo, 16-bit.
 *
 * Build against an installed tree:
 *   cc -std=c99 record_stream.c $(pkg-config --cflags --libs tolvane) -lpthread -o record_stream
 */
#define _POSIX_C_SOURCE 200809L

#include <tolvane.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long long frames = 0;
static int disconnected = 0, failed = 0;

/* On the link's worker thread. */
static void on_link(int state, int value) {
  pthread_mutex_lock(&lock);
  if (state == 4) disconnected = 1;
  if (state >= 5) failed = 1, fprintf(stderr, "record_stream: %s\n", TolvaneLinkStateText(state));
  (void)value;
  pthread_mutex_unlock(&lock);
}
static void on_samples(const float* samples, int count, long long timestamp) {
  (void)samples;
  (void)timestamp;
  pthread_mutex_lock(&lock);
  frames += count / 2;
  pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv) {
  const struct timespec tenth = {0, 100000000L};
  int seconds, i, done = 0;
  if (argc < 4) {
    fprintf(stderr, "usage: record_stream ADDRESS PORT FILE.wav [SECONDS]\n");
    return 2;
  }
  seconds = argc > 4 ? atoi(argv[4]) : 3;
  TolvaneSetReceivingCallback(on_link);
  TolvaneSetSamplingCallback(on_samples);
  if (!TolvaneStartRecording(argv[1], atoi(argv[2]), argv[3], false)) {
    fprintf(stderr, "record_stream: the recording did not start (is %s writable?)\n", argv[3]);
    return 1;
  }
  for (i = 0; i < seconds * 10 && !failed; ++i) nanosleep(&tenth, NULL);
  TolvaneStopRecording(failed != 0);
  /* The instrument's answer ends the link and closes the file; 5 s at most. */
  for (i = 0; i < 50 && !done; ++i) {
    nanosleep(&tenth, NULL);
    pthread_mutex_lock(&lock);
    done = disconnected || failed;
    pthread_mutex_unlock(&lock);
  }
  if (!done) TolvaneStopRecording(true);
  pthread_mutex_lock(&lock);
  printf("recorded %lld frames into %s\n", frames, argv[3]);
  pthread_mutex_unlock(&lock);
  return failed || frames == 0 ? 1 : 0;
}

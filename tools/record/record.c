/* groovebox-record: records the instrument's audio stream over WiFi to a
 * WAVE file, with a live level meter, through libtolvane's exported
 * functions.
 *
 *   groovebox-record [options] --address A --port P FILE.wav
 *   groovebox-record [options] --simulator FILE.wav
 *
 * Options:
 *   --simulator      record from a simulated instrument in this process
 *   --fast           the simulator streams as fast as the link takes it
 *   --blocks N       stop after N audio blocks (the simulator sends N)
 *   --seconds S      stop after S seconds of audio
 *   --quorel         passive mode: no start command, every stop forced
 *   --force          stop at once instead of asking the instrument to end
 *   --quiet          no level meter
 * Without --blocks or --seconds the recording runs until Enter or Ctrl-C.
 * Exit status 0 when the file was completed, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <tolvane.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tools/level_meter/level_meter.h"
#include "sim/audio/audio_sim_c.h"

#define FRAMES_PER_SECOND 44100.0
#define SIM_BLOCK_BYTES 4096u
#define SIM_BLOCK_MICROSECONDS 23220u /* 1024 frames at 44100 Hz */

typedef struct {
  const char* address;
  int port;
  const char* file;
  bool simulator, fast, quorel, force, quiet;
  long blocks;
  double seconds;
} Options;

/* What the callbacks saw; they run on a thread of the library. */
static struct {
  pthread_mutex_t mutex;
  LevelPeaks peaks; /* since the last meter line */
  double seconds;   /* of audio delivered */
  long waveBlocks;
  int endHeader;    /* 3, 4 or 5 once the instrument ended the stream */
  int linkError;    /* 5, 6 or 7 */
  bool writeFailed; /* the library could not write the file (7 with value 2) */
  bool disconnected;
} seen = {PTHREAD_MUTEX_INITIALIZER, {{0.0f, 0.0f}}, 0.0, 0, 0, 0, false, false};

static volatile sig_atomic_t interrupted = 0;

static void onInterrupt(int signal) {
  (void)signal;
  interrupted = 1;
}

static void onReceiving(int state, int value) {
  pthread_mutex_lock(&seen.mutex);
  if (state == 7 && value == 2) seen.writeFailed = true;
  if (state >= 5 && state <= 7 && !seen.linkError) seen.linkError = state;
  if (state == 4) seen.disconnected = true;
  pthread_mutex_unlock(&seen.mutex);
}

static void onHeader(int header) {
  pthread_mutex_lock(&seen.mutex);
  if (header == 1) ++seen.waveBlocks;
  if (header >= 3 && !seen.endHeader) seen.endHeader = header;
  pthread_mutex_unlock(&seen.mutex);
}

static void onSamples(const float* samples, int count, long long timestamp) {
  const LevelPeaks peaks = levelPeaksOf(samples, count);
  pthread_mutex_lock(&seen.mutex);
  seen.peaks = levelPeaksMax(seen.peaks, peaks);
  seen.seconds = (double)timestamp / 1e9 + count / 2 / FRAMES_PER_SECOND;
  pthread_mutex_unlock(&seen.mutex);
}

static void usage(FILE* out) {
  fprintf(out,
          "usage: groovebox-record [--simulator [--fast] | --address A --port P] [--blocks N] [--seconds S]\n"
          "                        [--quorel] [--force] [--quiet] FILE.wav\n");
}

static bool parseOptions(int argc, char** argv, Options* o) {
  int i;
  memset(o, 0, sizeof *o);
  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (strcmp(a, "--simulator") == 0) {
      o->simulator = true;
    } else if (strcmp(a, "--fast") == 0) {
      o->fast = true;
    } else if (strcmp(a, "--quorel") == 0) {
      o->quorel = true;
    } else if (strcmp(a, "--force") == 0) {
      o->force = true;
    } else if (strcmp(a, "--quiet") == 0) {
      o->quiet = true;
    } else if (strcmp(a, "--address") == 0 && hasValue) {
      o->address = argv[++i];
    } else if (strcmp(a, "--port") == 0 && hasValue) {
      o->port = atoi(argv[++i]);
    } else if (strcmp(a, "--blocks") == 0 && hasValue) {
      o->blocks = atol(argv[++i]);
    } else if (strcmp(a, "--seconds") == 0 && hasValue) {
      o->seconds = atof(argv[++i]);
    } else if (a[0] == '-' && a[1] == '-') {
      return false;
    } else if (!o->file) {
      o->file = a;
    } else {
      return false;
    }
  }
  if (!o->file) return false;
  if (!o->simulator && (!o->address || o->port <= 0)) return false;
  return true;
}

/* The WAVE file is complete once its RIFF size matches the file's size;
 * the library writes the sizes when it closes the file. */
static bool waveFileComplete(const char* path) {
  unsigned char header[8];
  struct stat status;
  FILE* file;
  size_t n;
  unsigned long riff;
  if (stat(path, &status) != 0 || status.st_size < 44) return false;
  file = fopen(path, "rb");
  if (!file) return false;
  n = fread(header, 1, sizeof header, file);
  fclose(file);
  if (n != sizeof header || memcmp(header, "RIFF", 4) != 0) return false;
  riff = header[4] | (unsigned long)header[5] << 8 | (unsigned long)header[6] << 16 | (unsigned long)header[7] << 24;
  return riff + 8 == (unsigned long)status.st_size;
}

static void pauseMilliseconds(long milliseconds) {
  struct timespec t;
  t.tv_sec = milliseconds / 1000;
  t.tv_nsec = (milliseconds % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static bool waitForFile(const char* path, long milliseconds) {
  long waited;
  for (waited = 0; waited < milliseconds; waited += 10) {
    if (waveFileComplete(path)) return true;
    pauseMilliseconds(10);
  }
  return waveFileComplete(path);
}

/* Waits up to 100 ms for Enter on an interactive standard input. */
static bool enterPressed(bool watchInput) {
  struct pollfd input;
  char line[256];
  if (!watchInput) {
    pauseMilliseconds(100);
    return false;
  }
  input.fd = STDIN_FILENO;
  input.events = POLLIN;
  input.revents = 0;
  if (poll(&input, 1, 100) <= 0) return false;
  return fgets(line, sizeof line, stdin) != NULL || feof(stdin);
}

int main(int argc, char** argv) {
  Options o;
  SimAudioInstrument* instrument = NULL;
  bool watchInput, stopRequested = false, complete, writeFailed;
  char meter[160];
  double seconds = 0.0;
  long blocks = 0;
  int endHeader = 0, linkError = 0;

  if (!parseOptions(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }
  if (o.simulator) {
    /* With --blocks the simulator sends exactly that many. */
    instrument = simAudioStart(SIM_BLOCK_BYTES, o.fast ? 0u : SIM_BLOCK_MICROSECONDS,
                               o.blocks > 0 ? (unsigned)o.blocks : 0u, o.quorel ? 1 : 0);
    if (!instrument) {
      fprintf(stderr, "groovebox-record: the simulator cannot listen\n");
      return 1;
    }
    o.address = "127.0.0.1";
    o.port = simAudioPort(instrument);
  }
  signal(SIGINT, onInterrupt);
  TolvaneSetReceivingCallback(onReceiving);
  TolvaneSetReceivedHeaderCallback(onHeader);
  TolvaneSetSamplingCallback(onSamples);

  if (!TolvaneStartRecording(o.address, o.port, o.file, o.quorel)) {
    fprintf(stderr, "groovebox-record: cannot record to %s from %s:%d (file not writable, or the link is busy)\n",
            o.file, o.address, o.port);
    simAudioStop(instrument);
    return 1;
  }
  watchInput = o.blocks <= 0 && o.seconds <= 0.0 && isatty(STDIN_FILENO);
  if (!o.quiet) fprintf(stderr, "recording to %s%s\n", o.file, watchInput ? " (Enter stops)" : "");

  while (!stopRequested) {
    LevelPeaks peaks;
    const bool enter = enterPressed(watchInput);
    pthread_mutex_lock(&seen.mutex);
    peaks = seen.peaks;
    seen.peaks.peak[0] = seen.peaks.peak[1] = 0.0f;
    seconds = seen.seconds;
    blocks = seen.waveBlocks;
    endHeader = seen.endHeader;
    linkError = seen.linkError;
    pthread_mutex_unlock(&seen.mutex);
    if (!o.quiet) {
      levelMeterLine(peaks, seconds, meter, sizeof meter);
      fprintf(stderr, "\r%s", meter);
      fflush(stderr);
    }
    if (endHeader || linkError) break; /* the library stops the link itself after an end tag */
    if (enter || interrupted || (o.blocks > 0 && blocks >= o.blocks) || (o.seconds > 0.0 && seconds >= o.seconds)) {
      stopRequested = true;
      TolvaneStopRecording(o.force);
    }
  }
  if (!o.quiet) fprintf(stderr, "\n");
  pthread_mutex_lock(&seen.mutex);
  writeFailed = seen.writeFailed;
  pthread_mutex_unlock(&seen.mutex);
  if (writeFailed) {
    fprintf(stderr, "groovebox-record: writing %s failed (disk full or file too large); the recording stopped\n",
            o.file);
  } else if (linkError) {
    fprintf(stderr, "groovebox-record: link error (state %d)\n", linkError);
    TolvaneStopRecording(true); /* only a forced stop closes the file after an error */
  }

  complete = waitForFile(o.file, 10000);
  if (!complete && !linkError) {
    fprintf(stderr, "groovebox-record: the instrument did not end the stream; stopping at once\n");
    TolvaneStopRecording(true);
    complete = waitForFile(o.file, 5000);
  }
  pthread_mutex_lock(&seen.mutex);
  seconds = seen.seconds;
  blocks = seen.waveBlocks;
  endHeader = seen.endHeader;
  pthread_mutex_unlock(&seen.mutex);

  TolvaneSetReceivingCallback(NULL);
  TolvaneSetReceivedHeaderCallback(NULL);
  TolvaneSetSamplingCallback(NULL);
  simAudioStop(instrument);

  if (!complete) {
    fprintf(stderr, "groovebox-record: %s was not completed\n", o.file);
    return 1;
  }
  if (writeFailed) {
    fprintf(stderr, "groovebox-record: %s holds only the audio written before the failure\n", o.file);
    return 1;
  }
  printf("recorded %ld blocks, %.2f s of audio, to %s%s\n", blocks, seconds, o.file,
         endHeader == 4 ? " (the instrument reported a failure)" : "");
  return linkError ? 1 : 0;
}

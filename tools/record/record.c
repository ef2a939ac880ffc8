/* groovebox-record: records the instrument's audio stream over WiFi to a
 * WAVE file, with a live level meter, through libtolvane's exported
 * functions.
 *
 *   groovebox-record [options] --address A --port P FILE.wav
 *   groovebox-record [options] --simulator FILE.wav
 *
 * Options:
 *   --address A      the instrument's address (dotted IPv4 or a host name)
 *   --port P         its TCP port, 1-65535
 *   --simulator      record from a simulated instrument in this process
 *   --fast           the simulator streams as fast as the link takes it
 *   --blocks N       stop after N audio blocks (the simulator sends N), N > 0
 *   --seconds S      stop after S seconds of audio, S > 0
 *   --quorel         passive mode: no start command, every stop forced
 *   --force          stop at once instead of asking the instrument to end
 *   --overwrite      replace FILE.wav when it exists (else refused)
 *   --quiet          no level meter
 *   --help, --version
 * Without --blocks or --seconds the recording runs until Enter or the end
 * of standard input when that is a terminal, a pipe or a socket; standard
 * input at /dev/null or a file is not watched (the recording then runs
 * until a signal). SIGINT and SIGTERM stop it too. The meter is redrawn in
 * place on a terminal, else written as a line a second.
 * Every way out leaves a complete WAVE file, or none: a file into which
 * nothing was recorded because the link failed is removed again.
 * Exit status 0 when the file was completed, 1 otherwise, 2 for a usage
 * error. */
#define _POSIX_C_SOURCE 200809L

#include <tolvane.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include "tools/record/record_options.h"
#include "sim/audio/audio_sim_c.h"

#define FRAMES_PER_SECOND 44100.0
#define SIM_BLOCK_BYTES 4096u
#define SIM_BLOCK_MICROSECONDS 23220u /* 1024 frames at 44100 Hz */


/* What the callbacks saw; they run on a thread of the library. */
static struct {
  pthread_mutex_t mutex;
  LevelPeaks peaks; /* since the last meter line */
  double seconds;   /* of audio delivered */
  long waveBlocks;
  int endHeader;    /* 3, 4 or 5 once the instrument ended the stream */
  int linkError;    /* 5, 6 or 7 */
  bool writeFailed; /* the library could not write the file (7 with value 2) */
  bool streamBroken; /* the stream broke its format (7 with value 3) */
  bool disconnected;
} seen = {PTHREAD_MUTEX_INITIALIZER, {{0.0f, 0.0f}}, 0.0, 0, 0, 0, false, false, false};

static volatile sig_atomic_t interrupted = 0;

static void onReceiving(int state, int value) {
  pthread_mutex_lock(&seen.mutex);
  if (state == 7 && value == 2) seen.writeFailed = true;
  if (state == 7 && value == 3) seen.streamBroken = true;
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

/* The dotted IPv4 address of host (which may be dotted already) into out. */
static bool resolveAddress(const char* host, char* out, size_t size) {
  struct addrinfo hints, *found = NULL;
  int status;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  status = getaddrinfo(host, NULL, &hints, &found);
  if (status != 0 || !found) {
    fprintf(stderr, "groovebox-record: cannot resolve the address \"%s\": %s\n", host,
            status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
    return false;
  }
  inet_ntop(AF_INET, &((const struct sockaddr_in*)found->ai_addr)->sin_addr, out, (socklen_t)size);
  freeaddrinfo(found);
  return true;
}

/* The WAVE file is complete once its RIFF size matches the file's size;
 * the library writes the sizes when it closes the file. A recording past
 * 4 GiB stays RF64, whose size is the 64-bit one of its ds64 chunk. */
static bool waveFileComplete(const char* path) {
  unsigned char header[28];
  struct stat status;
  FILE* file;
  size_t n;
  unsigned long long riff = 0;
  int i;
  if (stat(path, &status) != 0 || status.st_size < 44) return false;
  file = fopen(path, "rb");
  if (!file) return false;
  n = fread(header, 1, sizeof header, file);
  fclose(file);
  if (n != sizeof header) return false;
  if (memcmp(header, "RIFF", 4) == 0) {
    riff = header[4] | (unsigned long)header[5] << 8 | (unsigned long)header[6] << 16 |
           (unsigned long)header[7] << 24;
  } else if (memcmp(header, "RF64", 4) == 0 && memcmp(header + 12, "ds64", 4) == 0) {
    for (i = 7; i >= 0; --i) riff = riff << 8 | header[20 + i];
  } else {
    return false;
  }
  return riff + 8 == (unsigned long long)status.st_size;
}

static void pauseMilliseconds(long milliseconds) {
  struct timespec t;
  t.tv_sec = milliseconds / 1000;
  t.tv_nsec = (milliseconds % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int linkErrorSeen(void) {
  int state;
  pthread_mutex_lock(&seen.mutex);
  state = seen.linkError;
  pthread_mutex_unlock(&seen.mutex);
  return state;
}

/* Waits until the file is complete; stops waiting early when the link
 * fails (unless the error is known already), as the file then stays open
 * until a forced stop. */
static bool waitForFile(const char* path, long milliseconds, bool untilLinkError) {
  long waited;
  for (waited = 0; waited < milliseconds; waited += 10) {
    if (waveFileComplete(path)) return true;
    if (untilLinkError && linkErrorSeen()) return false;
    pauseMilliseconds(10);
  }
  return waveFileComplete(path);
}

/* Waits up to 100 ms for a line or the end of standard input (a terminal,
 * a pipe or a file alike). */
static bool inputEnded(bool watchInput) {
  struct pollfd input;
  char chunk[256];
  ssize_t n;
  if (!watchInput) {
    pauseMilliseconds(100);
    return false;
  }
  input.fd = STDIN_FILENO;
  input.events = POLLIN;
  input.revents = 0;
  if (poll(&input, 1, 100) <= 0) return false;
  if (input.revents & POLLNVAL) return true; /* no standard input at all */
  n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0) return errno != EINTR && errno != EAGAIN;
  return n == 0 || memchr(chunk, '\n', (size_t)n) != NULL;
}

static void onStopSignal(int signal) {
  (void)signal;
  interrupted = 1;
}

/* SIGINT and SIGTERM end the recording in order; without SA_RESTART, so
 * that a wait in poll() returns at once. */
static void catchStopSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
}

/* Standard input is watched for Enter or its end only when it is a
 * terminal, a pipe or a socket: /dev/null or a file ends at once, which
 * would end the recording before it began. */
static bool stdinIsWatchable(void) {
  struct stat status;
  if (isatty(STDIN_FILENO)) return true;
  if (fstat(STDIN_FILENO, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

/* Creates the file, so that its absence or presence says what this run
 * made: refused when it exists (unless overwrite) or cannot be created,
 * with the path and the cause. */
static bool createOutput(const Options* o) {
  const int fd = open(o->file, O_WRONLY | O_CREAT | O_CLOEXEC | (o->overwrite ? O_TRUNC : O_EXCL), 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      fprintf(stderr, "groovebox-record: %s exists; --overwrite replaces it\n", o->file);
    else
      fprintf(stderr, "groovebox-record: cannot create %s: %s\n", o->file, strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

/* What the link said when it failed, in words: its state, where, and the
 * system's reason. */
static void reportLinkError(const Options* o, int state) {
  const int cause = TolvaneGetRecordingLinkError();
  fprintf(stderr, "groovebox-record: %s (%s:%d)%s%s\n", TolvaneLinkStateText(state), o->address, o->port,
          cause ? ": " : "", cause ? strerror(cause) : "");
}

int main(int argc, char** argv) {
  Options o;
  SimAudioInstrument* instrument = NULL;
  bool watchInput, meterInPlace, stopRequested = false, complete, writeFailed, streamBroken;
  long tick = 0;
  char meter[160];
  char address[INET_ADDRSTRLEN];
  double seconds = 0.0;
  long blocks = 0;
  int endHeader = 0, linkError = 0;
  const int parsed = parseRecordOptions(argc, argv, &o);

  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  if (o.simulator) {
    /* With --blocks the simulator sends exactly that many. */
    instrument = simAudioStart(SIM_BLOCK_BYTES, o.fast ? 0u : SIM_BLOCK_MICROSECONDS,
                               o.blocks > 0 ? (unsigned)o.blocks : 0u, o.quorel ? 1 : 0);
    if (!instrument) {
      fprintf(stderr, "groovebox-record: the simulator cannot listen on 127.0.0.1: %s\n", strerror(errno));
      return 1;
    }
    o.address = "127.0.0.1";
    o.port = simAudioPort(instrument);
  } else {
    if (!resolveAddress(o.address, address, sizeof address)) return 1;
    o.address = address;
  }
  if (!createOutput(&o)) {
    simAudioStop(instrument);
    return 1;
  }
  catchStopSignals();
  TolvaneSetReceivingCallback(onReceiving);
  TolvaneSetReceivedHeaderCallback(onHeader);
  TolvaneSetSamplingCallback(onSamples);

  if (!TolvaneStartRecording(o.address, o.port, o.file, o.quorel)) {
    fprintf(stderr, "groovebox-record: cannot record to %s from %s:%d: another link of this process is running\n",
            o.file, o.address, o.port);
    unlink(o.file);
    simAudioStop(instrument);
    return 1;
  }
  watchInput = o.blocks <= 0 && o.seconds <= 0.0 && stdinIsWatchable();
  meterInPlace = isatty(STDERR_FILENO) != 0;
  if (!o.quiet)
    fprintf(stderr, "recording to %s%s\n", o.file,
            watchInput ? " (Enter stops)" : o.blocks <= 0 && o.seconds <= 0.0 ? " (Ctrl-C stops)" : "");

  while (!stopRequested) {
    LevelPeaks peaks;
    const bool ended = inputEnded(watchInput);
    pthread_mutex_lock(&seen.mutex);
    peaks = seen.peaks;
    seen.peaks.peak[0] = seen.peaks.peak[1] = 0.0f;
    seconds = seen.seconds;
    blocks = seen.waveBlocks;
    endHeader = seen.endHeader;
    linkError = seen.linkError;
    pthread_mutex_unlock(&seen.mutex);
    /* On a terminal the line is redrawn in place every tick; elsewhere (a
     * log file) one line a second. */
    if (!o.quiet && (meterInPlace || ++tick % 10 == 0)) {
      levelMeterLine(peaks, seconds, meter, sizeof meter);
      fprintf(stderr, meterInPlace ? "\r%s" : "%s\n", meter);
      fflush(stderr);
    }
    if (endHeader || linkError) break; /* the library stops the link itself after an end tag */
    if (ended || interrupted || (o.blocks > 0 && blocks >= o.blocks) || (o.seconds > 0.0 && seconds >= o.seconds)) {
      stopRequested = true;
      TolvaneStopRecording(o.force);
    }
  }
  if (!o.quiet && meterInPlace) fprintf(stderr, "\n");
  complete = !linkError && waitForFile(o.file, 10000, true);
  linkError = linkErrorSeen();
  pthread_mutex_lock(&seen.mutex);
  writeFailed = seen.writeFailed;
  streamBroken = seen.streamBroken;
  pthread_mutex_unlock(&seen.mutex);
  if (linkError) {
    if (writeFailed)
      fprintf(stderr, "groovebox-record: writing %s failed (disk full or file too large); the recording stopped\n",
              o.file);
    else if (streamBroken)
      fprintf(stderr,
              "groovebox-record: the stream from %s:%d broke its format (a block longer than 1 MiB); the recording "
              "stopped with the audio before\n",
              o.address, o.port);
    else
      reportLinkError(&o, linkError);
    TolvaneStopRecording(true); /* only a forced stop closes the file after an error */
    complete = waitForFile(o.file, 5000, false);
  } else if (!complete) {
    fprintf(stderr, "groovebox-record: the instrument did not end the stream; stopping at once\n");
    TolvaneStopRecording(true);
    complete = waitForFile(o.file, 5000, false);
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

  if (linkError && blocks == 0) {
    /* Nothing was recorded: the file this run created goes again. */
    if (complete) unlink(o.file);
    else fprintf(stderr, "groovebox-record: %s was not completed; left as it is\n", o.file);
    return 1;
  }
  if (!complete) {
    fprintf(stderr, "groovebox-record: %s was not completed\n", o.file);
    return 1;
  }
  if (writeFailed || streamBroken) {
    fprintf(stderr, "groovebox-record: %s holds only the audio written before the failure\n", o.file);
    return 1;
  }
  printf("recorded %ld blocks, %.2f s of audio, to %s%s\n", blocks, seconds, o.file,
         endHeader == 4 ? " (the instrument reported a failure)" : "");
  return linkError ? 1 : 0;
}

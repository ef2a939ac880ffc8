/* Capture audio from an input device of the computer into a file.
 *
 *   usage: capture_to_file FILE [SECONDS [DEVICE-NAME]]
 *
 * The extension of FILE picks the container (wav, flac, ogg, ...). Without
 * a device name the system's default input is used; the devices that can
 * capture are listed first.
 *
 * Build against an installed tree:
 *   cc -std=c99 capture_to_file.c $(pkg-config --cflags --libs whistan) -o capture_to_file
 */
#define _POSIX_C_SOURCE 200809L

#include <whistan.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  struct timespec wait;
  int i, n, seconds;
  if (argc < 2) {
    fprintf(stderr, "usage: capture_to_file FILE [SECONDS [DEVICE-NAME]]\n");
    return 2;
  }
  seconds = argc > 2 ? atoi(argv[2]) : 2;
  n = WhistanInputDeviceCount();
  printf("%d input device(s); default \"%s\"\n", n, WhistanDeviceName());
  for (i = 0; i < n; ++i) printf("  %s\n", WhistanInputDeviceName(i));
  if (argc > 3 && !WhistanStartWithDevice(argv[3])) {
    fprintf(stderr, "capture_to_file: no input device named \"%s\"\n", argv[3]);
    return 1;
  }
  if (!WhistanStartRecording(argv[1])) {
    fprintf(stderr, "capture_to_file: the recording did not start (RAV_LOG=debug tells why)\n");
    return 1;
  }
  wait.tv_sec = seconds;
  wait.tv_nsec = 0;
  nanosleep(&wait, NULL);
  WhistanStopRecording();
  if (WhistanRecordingFailed()) {
    fprintf(stderr, "capture_to_file: writing %s failed\n", argv[1]);
    return 1;
  }
  printf("recorded %d s into %s\n", seconds, argv[1]);
  return 0;
}

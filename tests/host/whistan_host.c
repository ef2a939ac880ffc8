/* A host of libwhistan without an input device of its own choosing: the
 * refusals, and its answers about devices. */
#include <whistan.h>

#include <stddef.h>

#include "host_check.h"

static void on_samples(const float* samples, int count, double sampleTime) {
  (void)samples;
  (void)count;
  (void)sampleTime;
}

int main(void) {
  int i, count;
  CHECK(!WhistanStartRecording(NULL));
  CHECK(!WhistanStartRecording(""));
  CHECK(!WhistanStartRecording("/tmp/take.no-such-extension"));
  CHECK(!WhistanStartWithDevice("no such input device"));
  CHECK(WhistanDeviceName() != NULL);
  count = WhistanInputDeviceCount();
  for (i = 0; i < count; ++i) CHECK(WhistanInputDeviceName(i) != NULL);
  /* Valid indexes run from 0 to count - 1, so count is the first past the end; with no input
     devices the loop is skipped and index 0 must already give NULL. */
  CHECK(WhistanInputDeviceName(count) == NULL);
  WhistanSetSamplingCallback(on_samples);
  /* No sampling was started above, so this stop, made with the callback still set, only has to
     return. */
  WhistanStopSamplingRecording();
  WhistanSetSamplingCallback(NULL);
  WhistanStopRecording();
  CHECK(WhistanDeviceConnected());
  CHECK(!isHeadsetConnected());
  /* Nothing checks what these three calls achieve; they pass by returning. */
  WhistanStart();
  WhistanResetAudioRouteToSpeaker();
  WhistanResetAudioRouteToDefault();
  return host_result("whistan host");
}

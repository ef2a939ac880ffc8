/*
 * Reduces interleaved stereo samples to one peak per channel and draws peaks as a line of text.
 * Peaks of several buffers can be merged with levelPeaksMax before levelMeterLine turns them into
 * bars and numbers, both scaled by levelDecibels. No state is kept between calls.
 */
#include "tools/level_meter/level_meter.h"

#include <math.h>
#include <stdio.h>

#define METER_WIDTH 30
#define METER_FLOOR_DB (-60.0)

LevelPeaks levelPeaksOf(const float* samples, int count) {
  LevelPeaks peaks = {{0.0f, 0.0f}};
  int i;
  for (i = 0; i < count; ++i) {
    const float magnitude = fabsf(samples[i]);
    if (magnitude > peaks.peak[i % 2]) peaks.peak[i % 2] = magnitude;
  }
  return peaks;
}

LevelPeaks levelPeaksMax(LevelPeaks a, LevelPeaks b) {
  LevelPeaks m;
  m.peak[0] = a.peak[0] > b.peak[0] ? a.peak[0] : b.peak[0];
  m.peak[1] = a.peak[1] > b.peak[1] ? a.peak[1] : b.peak[1];
  return m;
}

double levelDecibels(float peak) {
  /* log10 of zero is minus infinity, so silence is answered before it. */
  if (peak <= 0.0f) return -99.0;
  {
    const double db = 20.0 * log10((double)peak);
    return db < -99.0 ? -99.0 : db;
  }
}

static void bar(float peak, char* out) {
  const double db = levelDecibels(peak);
  /* Adding 0.5 rounds to the nearest cell: peak 0.5 is about -6.0 dB, which gives 27.49 and so 27
     of 30. */
  int filled = (int)((db - METER_FLOOR_DB) / -METER_FLOOR_DB * METER_WIDTH + 0.5);
  int i;
  /* Silence at -99 dB comes out as -19 cells. */
  if (filled < 0) filled = 0;
  if (filled > METER_WIDTH) filled = METER_WIDTH;
  for (i = 0; i < METER_WIDTH; ++i) out[i] = i < filled ? '#' : '-';
  out[METER_WIDTH] = '\0';
}

void levelMeterLine(LevelPeaks peaks, double seconds, char* out, size_t size) {
  char left[METER_WIDTH + 1], right[METER_WIDTH + 1];
  const int minutes = (int)(seconds / 60.0);
  bar(peaks.peak[0], left);
  bar(peaks.peak[1], right);
  snprintf(out, size, "%02d:%04.1f  L [%s] %5.1f dB  R [%s] %5.1f dB", minutes, seconds - 60.0 * minutes, left,
           levelDecibels(peaks.peak[0]), right, levelDecibels(peaks.peak[1]));
}

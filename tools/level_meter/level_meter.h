/* The live level meter of the command-line tools: peak levels of captured
 * audio, per channel, drawn as bars. Pure functions; no I/O. */
#ifndef GROOVEBOX_LEVEL_METER_H
#define GROOVEBOX_LEVEL_METER_H

#include <stddef.h>

typedef struct {
  float peak[2]; /* largest magnitude per channel, 0 to about 1 */
} LevelPeaks;

/* Peaks of count interleaved left/right samples. */
LevelPeaks levelPeaksOf(const float* samples, int count);

/* The larger of each channel's peaks. */
LevelPeaks levelPeaksMax(LevelPeaks a, LevelPeaks b);

/* A peak in dB relative to full scale; -99.0 for silence. */
double levelDecibels(float peak);

/* One meter line, for example
 *   "00:03.2  L [##########----------]  -6.0 dB  R [####----------------] -12.0 dB"
 * written to out (at most size bytes, NUL-terminated). seconds is the time
 * of the audio recorded so far. */
void levelMeterLine(LevelPeaks peaks, double seconds, char* out, size_t size);

#endif

/*
 * A simulated instrument streaming its audio, for C hosts and tools: a TCP
 * server on 127.0.0.1 that answers "STTR" with "STTW" and "WAVE" blocks of a
 * test signal (440 Hz left, 660 Hz right) and "ENDR" with "ENDW".
 */
#ifndef SIM_AUDIO_SIM_C_H
#define SIM_AUDIO_SIM_C_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SimAudioInstrument SimAudioInstrument;

/* Starts the simulator: blocks of blockBytes bytes, one every
 * intervalMicroseconds (0: back to back), at most blockLimit per stream (0:
 * until "ENDR"), streaming at once on connect when streamOnConnect is
 * non-zero. Null when it cannot listen. */
SimAudioInstrument* simAudioStart(unsigned blockBytes, unsigned intervalMicroseconds, unsigned blockLimit,
                                  int streamOnConnect);

/* The TCP port it listens on. */
int simAudioPort(const SimAudioInstrument* instrument);

/* Stops it and frees it. */
void simAudioStop(SimAudioInstrument* instrument);

#ifdef __cplusplus
}
#endif

#endif /* SIM_AUDIO_SIM_C_H */

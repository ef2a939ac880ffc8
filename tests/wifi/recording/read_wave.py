"""Reads a WAVE file with Python's own wave module, independently of the
library that wrote it: prints "channels sample_width frame_rate frames
compression" and writes the audio data to the second path."""
import sys
import wave

with wave.open(sys.argv[1], "rb") as w:
    frames = w.getnframes()
    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), frames, w.getcomptype())
    data = w.readframes(frames)
with open(sys.argv[2], "wb") as out:
    out.write(data)

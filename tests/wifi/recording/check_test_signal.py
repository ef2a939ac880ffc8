"""Checks a recording of the simulator with Python's wave module: 16-bit PCM,
2 channels, 44100 Hz, the expected number of frames, and audio data equal to
the simulator's test signal (440 Hz left at 16000, 660 Hz right at 8000,
rounded half away from zero) from frame 0 on.

usage: check_test_signal.py FILE.wav FRAMES"""
import math
import struct
import sys
import wave


def sample(frame, channel):
    frequency, level = (440.0, 16000.0) if channel == 0 else (660.0, 8000.0)
    t = (frame % 44100) / 44100
    x = level * math.sin(2.0 * math.pi * frequency * t)
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


path, frames = sys.argv[1], int(sys.argv[2])
with wave.open(path, "rb") as w:
    params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getcomptype())
    if params != (2, 2, 44100, "NONE"):
        sys.exit("format %r, expected 2 channels, 16-bit, 44100 Hz PCM" % (params,))
    if w.getnframes() != frames:
        sys.exit("%d frames, expected %d" % (w.getnframes(), frames))
    data = w.readframes(frames)
values = struct.unpack("<%dh" % (2 * frames), data)
for i, value in enumerate(values):
    expected = sample(i // 2, i % 2)
    if value != expected:
        sys.exit("sample %d of frame %d is %d, expected %d" % (i % 2, i // 2, value, expected))
print("ok: %d frames of the test signal" % frames)

"""Checks a recording of the simulator with Python's wave module: 16-bit PCM,
2 channels, 44100 Hz, the expected number of frames, and audio data equal to
the simulator's test signal (440 Hz left at 16000, 660 Hz right at 8000,
rounded half away from zero) from frame 0 on.

The header must match the data: the RIFF size is the file's size less 8,
and the data chunk holds exactly the frames it announces. FRAMES "some"
takes any number above 0 (a recording stopped by a signal or the end of
input).

usage: check_test_signal.py FILE.wav FRAMES|some"""
import math
import os
import struct
import sys
import wave


def sample(frame, channel):
    frequency, level = (440.0, 16000.0) if channel == 0 else (660.0, 8000.0)
    t = (frame % 44100) / 44100
    x = level * math.sin(2.0 * math.pi * frequency * t)
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


path, wanted = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    head = f.read(12)
if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
    sys.exit("not a RIFF WAVE file")
riff = struct.unpack("<I", head[4:8])[0]
if riff + 8 != os.path.getsize(path):
    sys.exit("RIFF size %d, but the file holds %d bytes" % (riff, os.path.getsize(path) - 8))
with wave.open(path, "rb") as w:
    params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getcomptype())
    if params != (2, 2, 44100, "NONE"):
        sys.exit("format %r, expected 2 channels, 16-bit, 44100 Hz PCM" % (params,))
    frames = w.getnframes()
    if wanted == "some" and frames == 0:
        sys.exit("no frames")
    if wanted != "some" and frames != int(wanted):
        sys.exit("%d frames, expected %s" % (frames, wanted))
    data = w.readframes(frames)
if len(data) != 4 * frames:
    sys.exit("the header announces %d frames, the data holds %d bytes" % (frames, len(data)))
values = struct.unpack("<%dh" % (2 * frames), data)
for i, value in enumerate(values):
    expected = sample(i // 2, i % 2)
    if value != expected:
        sys.exit("sample %d of frame %d is %d, expected %d" % (i % 2, i // 2, value, expected))
print("ok: %d frames of the test signal" % frames)

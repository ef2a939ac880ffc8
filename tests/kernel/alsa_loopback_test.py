#!/usr/bin/python3
"""Runs in the "alsa" guest (scripts/with-kernel.sh --setup alsa): audio
played into the loopback card's playback device 0 is captured bit-identical
from its capture device 1, at some offset."""
import os
import random
import subprocess
import sys
import tempfile
import time
import wave

RATE = 48000
CHANNELS = 2
FRAME_BYTES = 2 * CHANNELS
SIGNAL_FRAMES = RATE // 2
# The loopback's timer returns one tick of zeros when the played signal ends
# right at its last sample: half a second of silence follows the signal.
PADDING_FRAMES = RATE // 2


def fail(text: str) -> int:
    print(f"FAIL: {text}", file=sys.stderr)
    return 1


def main() -> int:
    card = os.environ.get("RAV_ALSA_LOOPBACK")
    if not card:
        return fail("RAV_ALSA_LOOPBACK is not set: run this in the alsa guest")
    signal = random.Random(20).randbytes(SIGNAL_FRAMES * FRAME_BYTES)
    with tempfile.TemporaryDirectory() as scratch:
        played = os.path.join(scratch, "played.wav")
        captured = os.path.join(scratch, "captured.raw")
        with wave.open(played, "wb") as w:
            w.setnchannels(CHANNELS)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(signal + bytes(PADDING_FRAMES * FRAME_BYTES))

        pcm = ["-f", "S16_LE", "-r", str(RATE), "-c", str(CHANNELS)]
        recorder = subprocess.Popen(["arecord", "-q", "-D", f"{card},1,0", *pcm, "-t", "raw", captured])
        try:
            deadline = time.monotonic() + 10
            while not (os.path.exists(captured) and os.path.getsize(captured) > 0):
                if recorder.poll() is not None or time.monotonic() > deadline:
                    return fail("arecord did not start capturing")
                time.sleep(0.05)
            subprocess.run(["aplay", "-q", "-D", f"{card},0,0", played], check=True, timeout=20)
            time.sleep(0.2)
        finally:
            recorder.send_signal(subprocess.signal.SIGINT)
            recorder.wait(timeout=10)
        with open(captured, "rb") as f:
            capture = f.read()

    offset = capture.find(signal)
    if offset < 0:
        return fail(f"the played signal ({len(signal)} bytes) is not in the capture ({len(capture)} bytes)")
    if offset % FRAME_BYTES:
        return fail(f"the signal was captured at byte {offset}, inside a frame")
    print(f"captured {SIGNAL_FRAMES} frames bit-identical at frame {offset // FRAME_BYTES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

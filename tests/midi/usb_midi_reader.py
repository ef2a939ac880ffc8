#!/usr/bin/env python3
"""Reads a raw MIDI device in reads of up to 64 KiB until the given seconds
pass without a byte; makes the file named third once the device is open.
Prints the bytes read. Under the guest's emulation it takes the bytes more
slowly than the USB link brings them, as a busy instrument does."""
import os
import sys
import threading
import time

device, quiet, ready = sys.argv[1], float(sys.argv[2]), sys.argv[3]
fd = os.open(device, os.O_RDONLY)
open(ready, "w").close()
got = {"bytes": 0, "last": time.time() + 30}


def read():
    while True:
        chunk = os.read(fd, 65536)
        got["bytes"] += len(chunk)
        got["last"] = time.time()


threading.Thread(target=read, daemon=True).start()
while time.time() - got["last"] < quiet:
    time.sleep(0.1)
print("reader: %d bytes" % got["bytes"])
sys.stdout.flush()
os._exit(0)

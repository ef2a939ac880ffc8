#!/usr/bin/python3
"""Runs in the "bluetooth" guest (scripts/with-kernel.sh --setup bluetooth):
a BLE MIDI peripheral on hci1 (a GATT application with the BLE MIDI service
and characteristic, read, write without response and notify, registered
through bluetoothd's GattManager1 and advertised through
LEAdvertisingManager1), and libhollin's Bluetooth central on hci0 through
the BlueZ backend (bluez_probe): the scan with the MIDI service filter finds
the peripheral and lists it as "BLE", the connect sets up the
characteristic, the note and a SysEx arrive as BLE MIDI packets within the
negotiated write length, a notification reaches the receive callback with
its timestamp, and the disconnect is seen by the peripheral.

With --midi-plugin (bluetoothd started with its MIDI plugin, the ALSA
sequencer loaded), the plugin claims the peripheral's BLE MIDI service and
hides it from D-Bus: the backend says so, reaches the peripheral through
the plugin's sequencer client (and names it in a line), and the same note,
SysEx and notification go through; the packets are then the plugin's own
(its timestamps, its cutting), so they are decoded rather than compared.

With --reconnect (without the plugin), after that round trip the central
connects to the peripheral again at once (its close's Disconnect and the new
Connect go out back to back): the new connection is reported once, stays
up, and a second note and notification go through it.

Usage: bluez_guest_test.py <bluez_probe> [--midi-plugin | --reconnect]
"""
import os
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MIDI_SERVICE = "03b80e5a-ede8-4b33-a751-6ce34ec4c700"
MIDI_CHARACTERISTIC = "7772e5db-3868-4112-a1a9-f2669d106bf3"
APP = "/rav/midi"
SERVICE = APP + "/service0"
CHARACTERISTIC = SERVICE + "/char0"
ADVERTISEMENT = "/rav/advertisement0"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"

writes = []
notifying = threading.Event()
lock = threading.Lock()


class Characteristic(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, CHARACTERISTIC)

    def properties(self):
        return {GATT_CHARACTERISTIC: {
            "UUID": MIDI_CHARACTERISTIC, "Service": dbus.ObjectPath(SERVICE),
            "Flags": dbus.Array(["read", "write-without-response", "notify"], signature="s")}}

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.Array([], signature="y")

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        with lock:
            writes.append(bytes(int(b) for b in value))

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="", out_signature="")
    def StartNotify(self):
        notifying.set()

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature="", out_signature="")
    def StopNotify(self):
        notifying.clear()

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify(self, value):
        self.PropertiesChanged(GATT_CHARACTERISTIC, {"Value": dbus.Array(value, signature="y")}, [])


class Application(dbus.service.Object):
    def __init__(self, bus, characteristic):
        super().__init__(bus, APP)
        self.characteristic = characteristic

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {
            dbus.ObjectPath(SERVICE): {GATT_SERVICE: {"UUID": MIDI_SERVICE, "Primary": True}},
            dbus.ObjectPath(CHARACTERISTIC): self.characteristic.properties(),
        }


class Advertisement(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ADVERTISEMENT)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Type": "peripheral", "ServiceUUIDs": dbus.Array([MIDI_SERVICE], signature="s"),
                "LocalName": "Groovebox", "Includes": dbus.Array(["tx-power"], signature="s")}

    @dbus.service.method("org.bluez.LEAdvertisement1", in_signature="", out_signature="")
    def Release(self):
        pass


def midi_bytes(packets):
    """The MIDI bytes of BLE MIDI packets: each header byte goes, and so does
    every timestamp byte (bit 7 set, before a status byte)."""
    out = bytearray()
    for p in packets:
        for i in range(1, len(p)):
            if p[i] & 0x80 and i + 1 < len(p) and p[i + 1] & 0x80:
                continue
            out.append(p[i])
    return bytes(out)


def fail(why, probe=None):
    print("FAIL: " + why, file=sys.stderr)
    if probe:
        probe.kill()
        print(probe.stdout.read())
    sys.exit(1)


def main():
    probe_path = sys.argv[1]
    plugin = "--midi-plugin" in sys.argv[2:]
    reconnect = "--reconnect" in sys.argv[2:]
    central = os.environ.get("RAV_BT_CENTRAL")
    peripheral = os.environ.get("RAV_BT_PERIPHERAL")
    if not central or not peripheral:
        fail("RAV_BT_CENTRAL and RAV_BT_PERIPHERAL are not set: run this in the bluetooth guest")

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    characteristic = Characteristic(bus)
    Application(bus, characteristic)
    Advertisement(bus)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    registered = threading.Event()
    errors = []
    gatt = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/" + peripheral), "org.bluez.GattManager1")
    gatt.RegisterApplication(dbus.ObjectPath(APP), {}, reply_handler=registered.set,
                             error_handler=lambda e: errors.append(str(e)) or registered.set())
    if not registered.wait(15) or errors:
        fail("RegisterApplication: %s" % errors)

    # The central scans first: this virtual controller announces advertising
    # once, when it is enabled.
    env = dict(os.environ, RAV_BLE_ADAPTER=central)
    # With the plugin the backend's lines are checked too: they come at the
    # debug level on standard error, read here with the probe's own lines.
    # A reconnect that fails shows them (each Connect and Disconnect, its
    # answer, each change of Connected) with the probe's lines.
    env["RAV_LOG"] = "debug" if plugin or reconnect else "quiet"
    probe = subprocess.Popen([probe_path, "60"] + (["reconnect"] if reconnect else []), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.PIPE if reconnect else None, text=True,
                             env=env)
    lines = []
    if reconnect:
        threading.Thread(target=lambda: lines.extend(iter(probe.stdout.readline, "")), daemon=True).start()
    central_adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/" + central), PROPERTIES)
    deadline = time.monotonic() + 30
    while not central_adapter.Get("org.bluez.Adapter1", "Discovering"):
        if time.monotonic() > deadline:
            fail("the central did not start discovery", probe)
        time.sleep(0.05)
    advertising = threading.Event()
    adverts = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/" + peripheral), "org.bluez.LEAdvertisingManager1")
    adverts.RegisterAdvertisement(dbus.ObjectPath(ADVERTISEMENT), {}, reply_handler=advertising.set,
                                  error_handler=lambda e: errors.append(str(e)) or advertising.set())
    if not advertising.wait(15) or errors:
        fail("RegisterAdvertisement: %s" % errors, probe)

    if reconnect:
        while not any(l.startswith("powered ") for l in lines):
            if time.monotonic() > deadline + 30:
                fail("not listed", probe)
            time.sleep(0.05)
        probe.stdin.write("go\n")
        probe.stdin.flush()
    if not notifying.wait(40):
        fail("the central did not turn notifications on", probe)
    # Our packetizer writes the note and the SysEx apart; the plugin may put
    # both in one packet (its bytes are checked below).
    while True:
        with lock:
            if len(writes) >= (1 if plugin else 2):
                break
        if time.monotonic() > deadline + 30:
            fail("writes: %r" % writes, probe)
        time.sleep(0.05)
    with lock:
        packets = list(writes)
    if plugin:
        # The plugin's packets: whatever their cutting and timestamps, the
        # MIDI bytes are the note and the SysEx.
        sysex = bytes([0xF0] + [0x11] * 398 + [0xF7])
        while True:
            midi = midi_bytes(packets)
            if midi == bytes([0x90, 0x3C, 0x64]) + sysex:
                break
            if len(midi) > 3 + len(sysex) or time.monotonic() > deadline + 30:
                fail("MIDI bytes %s of packets %r" % (midi.hex(), [len(p) for p in packets]), probe)
            time.sleep(0.05)
            with lock:
                packets = list(writes)
    else:
        if packets[0] != bytes([0x80, 0x80, 0x90, 0x3C, 0x64]):
            fail("note packet %s" % packets[0].hex(), probe)
        payload = packets[1][2:] + b"".join(p[1:] for p in packets[2:])
        if payload[0] != 0xF0 or payload[-2:] != bytes([0x80, 0xF7]) or len(payload) != 401:
            fail("SysEx payload %d bytes in packets of %r" % (len(payload), [len(p) for p in packets[1:]]), probe)
    print("writes: %d packets, sizes %r" % (len(packets), [len(p) for p in packets]))

    # A note off with timestamp 5, as a notification.
    GLib.idle_add(lambda: characteristic.notify([0x80, 0x85, 0x80, 0x3C, 0x00]) and False)

    if reconnect:
        # The second connection's note, then its notification.
        second = bytes([0x80, 0x80, 0x90, 0x3E, 0x64])
        while True:
            with lock:
                if second in writes:
                    break
            if time.monotonic() > deadline + 60:
                fail("no second note; lines %r" % lines, probe)
            time.sleep(0.05)
        GLib.idle_add(lambda: characteristic.notify([0x80, 0x86, 0x80, 0x3E, 0x00]) and False)
    try:
        if reconnect:
            probe.wait(timeout=60)
            time.sleep(0.5)
            out = "".join(lines)
        else:
            out, _ = probe.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        fail("the probe did not end", probe)
    print(out)
    if reconnect:
        for line in ("connected again", "sent again", "received again 80 3E 00 ts 6", "updates true true"):
            if not any(l.startswith(line) for l in out.splitlines()):
                fail("missing line: " + line)
        if "updates true true false" in out:
            fail("the second connection was reported lost")
    # The plugin passes no timestamps on to the sequencer.
    expected = ["listed", "powered 1 permitted 1", "connected", "sent 2",
                "received 80 3C 00 ts " + ("0" if plugin else "5"), "done"]
    if plugin:
        for part in ("bluetoothd's MIDI plugin holds its BLE MIDI service",
                     "MIDI through bluetoothd's MIDI plugin, ALSA sequencer client "):
            if part not in out:
                fail("missing: " + part)
    for line in expected:
        if not any(l.startswith(line) for l in out.splitlines()):
            fail("missing line: " + line)
    if "BLE" not in out and "Groovebox" not in out:
        fail("the peripheral was not listed by name")
    print("passed")
    return 0


sys.exit(main())

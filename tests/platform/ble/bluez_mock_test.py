#!/usr/bin/env python3
"""libhollin's BlueZ backend against python3-dbusmock's BlueZ template on the
private system bus of scripts/with-test-services.sh, with a BLE MIDI device
whose GATT service and characteristic the test adds: the scan lists it, the
connect resolves the characteristic (MTU 185: writes of at most 182 bytes),
the note and a 400-byte SysEx arrive as BLE MIDI writes without response
("command"), and a notification reaches the receive callback.

Usage: bluez_mock_test.py <bluez_probe>. Exits 77 (skipped) without the bus.
"""
import os
import subprocess
import sys
import time

if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
    print("skipped: no private system bus (run under scripts/with-test-services.sh)")
    sys.exit(77)

import dbus  # noqa: E402
import dbusmock  # noqa: E402

MIDI_SERVICE = "03b80e5a-ede8-4b33-a751-6ce34ec4c700"
MIDI_CHARACTERISTIC = "7772e5db-3868-4112-a1a9-f2669d106bf3"
DEVICE = "/org/bluez/hci0/dev_C0_DE_00_00_00_01"
SERVICE = DEVICE + "/service000a"
CHARACTERISTIC = SERVICE + "/char000b"
CHAR_IFACE = "org.bluez.GattCharacteristic1"


def fail(why, probe=None):
    print("FAILED: " + why)
    if probe:
        probe.kill()
        print(probe.stdout.read())
    sys.exit(1)


def main():
    probe_path = sys.argv[1]
    bus = dbus.SystemBus()
    mock_proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if bus.name_has_owner("org.bluez"):
                break
            time.sleep(0.05)
        else:
            fail("the BlueZ mock did not come up")
        mock = dbus.Interface(bus.get_object("org.bluez", "/"), "org.bluez.Mock")
        mock.AddAdapter("hci0", "host")
        mock.AddDevice("hci0", "C0:DE:00:00:00:01", "Groovebox")
        device = bus.get_object("org.bluez", DEVICE)
        dbus.Interface(device, dbusmock.MOCK_IFACE).UpdateProperties(
            "org.bluez.Device1", {"UUIDs": dbus.Array([MIDI_SERVICE], signature="s")})
        root = dbus.Interface(bus.get_object("org.bluez", "/"), dbusmock.MOCK_IFACE)
        root.AddObject(SERVICE, "org.bluez.GattService1",
                       {"UUID": MIDI_SERVICE, "Device": dbus.ObjectPath(DEVICE), "Primary": True}, [])
        root.AddObject(CHARACTERISTIC, CHAR_IFACE,
                       {"UUID": MIDI_CHARACTERISTIC, "Service": dbus.ObjectPath(SERVICE),
                        "Flags": dbus.Array(["read", "write-without-response", "notify"], signature="s"),
                        "MTU": dbus.UInt16(185), "Notifying": False,
                        "Value": dbus.Array([], signature="y")},
                       [("StartNotify", "", "", ""), ("StopNotify", "", "", ""),
                        ("WriteValue", "aya{sv}", "", ""), ("ReadValue", "a{sv}", "ay", "ret = []")])
        # The object manager tells of the new objects.
        def added(path, interface, props):
            root.EmitSignal("org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{sa{sv}}", [
                dbus.ObjectPath(path),
                dbus.Dictionary({interface: dbus.Dictionary(props, signature="sv")}, signature="sa{sv}")])
        added(SERVICE, "org.bluez.GattService1", {"UUID": MIDI_SERVICE, "Device": dbus.ObjectPath(DEVICE)})
        added(CHARACTERISTIC, CHAR_IFACE, {
            "UUID": MIDI_CHARACTERISTIC, "Service": dbus.ObjectPath(SERVICE),
            "Flags": dbus.Array(["read", "write-without-response", "notify"], signature="s"),
            "MTU": dbus.UInt16(185)})

        probe = subprocess.Popen([probe_path, "20"], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, RAV_LOG="quiet"))
        device_mock = dbus.Interface(device, dbusmock.MOCK_IFACE)
        char_mock = dbus.Interface(bus.get_object("org.bluez", CHARACTERISTIC), dbusmock.MOCK_IFACE)
        adapter_mock = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), dbusmock.MOCK_IFACE)

        # The scan: a filter for the MIDI service over LE, then discovery;
        # the device is seen again (RSSI) once discovery runs.
        deadline = time.time() + 20
        while not adapter_mock.GetMethodCalls("StartDiscovery"):
            if time.time() > deadline:
                fail("no StartDiscovery", probe)
            time.sleep(0.02)
        filters = adapter_mock.GetMethodCalls("SetDiscoveryFilter")
        if not filters or [str(u).lower() for u in filters[-1][1][0]["UUIDs"]] != [MIDI_SERVICE] \
                or filters[-1][1][0]["Transport"] != "le":
            fail("discovery filter: %r" % (filters,), probe)
        # The device keeps advertising, as a real one does, until the
        # central connects: seen only once, right at the start of discovery,
        # it was missed now and then on a loaded machine (a scan that starts
        # again empties the list and lists what it sees from then on).
        passes = 0
        while not device_mock.GetMethodCalls("Connect"):
            if time.time() > deadline:
                fail("no Connect", probe)
            if passes % 10 == 0:
                device_mock.UpdateProperties("org.bluez.Device1", {"RSSI": dbus.Int16(-50 - (passes // 10) % 2)})
            passes += 1
            time.sleep(0.02)
        if not adapter_mock.GetMethodCalls("StopDiscovery"):
            fail("discovery was not stopped before the connect", probe)
        device_mock.UpdateProperties("org.bluez.Device1", {"ServicesResolved": True})

        while not char_mock.GetMethodCalls("StartNotify"):
            if time.time() > deadline:
                fail("no StartNotify", probe)
            time.sleep(0.02)

        # 3 + 400 bytes: one packet for the note, three for the SysEx.
        while len(char_mock.GetMethodCalls("WriteValue")) < 4:
            if time.time() > deadline:
                fail("writes: %d" % len(char_mock.GetMethodCalls("WriteValue")), probe)
            time.sleep(0.02)
        writes = char_mock.GetMethodCalls("WriteValue")
        packets = [bytes(int(b) for b in call[1][0]) for call in writes]
        kinds = {str(call[1][1].get("type")) for call in writes}
        if kinds != {"command"}:
            fail("write types %r" % kinds, probe)
        if packets[0] != bytes([0x80, 0x80, 0x90, 0x3C, 0x64]):
            fail("note packet %r" % packets[0].hex(), probe)
        if any(len(p) > 182 for p in packets) or len(packets[1]) != 182:
            fail("packet sizes %r" % [len(p) for p in packets], probe)
        payload = packets[1][2:] + b"".join(p[1:] for p in packets[2:])
        if payload[0] != 0xF0 or payload[-2:] != bytes([0x80, 0xF7]) or len(payload) != 401:
            fail("SysEx payload %d bytes" % len(payload), probe)

        # A notification: a note off with timestamp 5.
        char_mock.EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as", [
            CHAR_IFACE, dbus.Dictionary({"Value": dbus.Array([0x80, 0x85, 0x80, 0x3C, 0x00], signature="y")},
                                        signature="sv"), dbus.Array([], signature="s")])

        out, _ = probe.communicate(timeout=25)
        print(out)
        for line in ("listed 00000000-0000-0000-0000-C0DE00000001 Groovebox", "powered 1 permitted 1",
                     "connected 00000000-0000-0000-0000-C0DE00000001", "sent 2", "received 80 3C 00 ts 5",
                     "done"):
            if line not in out.splitlines():
                fail("missing line: " + line)
        if not device_mock.GetMethodCalls("Disconnect"):
            fail("no Disconnect")
        print("passed")
    finally:
        mock_proc.terminate()
        mock_proc.wait(timeout=5)


main()

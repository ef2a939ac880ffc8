#!/usr/bin/env python3
"""libhollin's BlueZ backend against python3-dbusmock's BlueZ template on the
private system bus of scripts/with-test-services.sh, with a BLE MIDI device
whose GATT service and characteristic the test adds: the scan lists it, the
connect resolves the characteristic (MTU 185: writes of at most 182 bytes),
the note and a 400-byte SysEx arrive as BLE MIDI writes without response
("command"), and a notification reaches the receive callback.

With --reconnect: the device is removed and added again while the scan runs
(the list still holds it once), and after a first round trip the probe
connects again at once. The mock's Connect and Disconnect then only answer,
and the test moves Connected itself, as bluetoothd does: the first link's
Connected false comes late, after the Disconnect was answered. The new
connection must be reported once, stay up and carry a note both ways.

Usage: bluez_mock_test.py <bluez_probe> [--reconnect]. Exits 77 (skipped)
without the bus.
"""
import os
import subprocess
import sys
import threading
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


# The probe's lines so far, once a thread reads them.
probe_lines = []


def fail(why, probe=None):
    print("FAILED: " + why)
    if probe:
        probe.kill()
        print("".join(probe_lines) + probe.stdout.read())
    sys.exit(1)


def wait_for(what, done, probe, deadline):
    while not done():
        if time.time() > deadline:
            fail(what, probe)
        time.sleep(0.02)


def notify(char_mock, packet):
    char_mock.EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as", [
        CHAR_IFACE, dbus.Dictionary({"Value": dbus.Array(packet, signature="y")}, signature="sv"),
        dbus.Array([], signature="s")])


def device_properties(device_mock, props):
    device_mock.UpdateProperties("org.bluez.Device1", props)


def reconnect_scenario(bus, mock, root, probe_path):
    device = bus.get_object("org.bluez", DEVICE)
    device_mock = dbus.Interface(device, dbusmock.MOCK_IFACE)
    char_mock = dbus.Interface(bus.get_object("org.bluez", CHARACTERISTIC), dbusmock.MOCK_IFACE)
    adapter_mock = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), dbusmock.MOCK_IFACE)
    # The backend's lines (each Connect and Disconnect, its answer, each
    # change of Connected) come with the probe's, shown when the test fails.
    # "hold": the probe keeps the central queue busy after its second
    # connect, so the second link and its services are announced before the
    # connect is taken up: the services are reported once, to the second
    # connection's own request.
    probe = subprocess.Popen([probe_path, "30", "reconnect", "hold"], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=dict(os.environ, RAV_LOG="debug"))
    deadline = time.time() + 30
    wait_for("no StartDiscovery", lambda: adapter_mock.GetMethodCalls("StartDiscovery"), probe, deadline)
    # Seen, then gone and back (BlueZ removes a device it has not seen for a
    # while and makes a new object when it comes back).
    lines = probe_lines
    reader = threading.Thread(target=lambda: lines.extend(iter(probe.stdout.readline, "")), daemon=True)
    reader.start()
    passes = 0
    while not any(line.startswith("powered ") for line in lines):
        if time.time() > deadline:
            fail("not listed", probe)
        if passes % 10 == 0:
            device_properties(device_mock, {"RSSI": dbus.Int16(-50 - (passes // 10) % 2)})
        passes += 1
        time.sleep(0.02)
    dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1").RemoveDevice(
        dbus.ObjectPath(DEVICE))
    mock.AddDevice("hci0", "C0:DE:00:00:00:01", "Groovebox")
    device = bus.get_object("org.bluez", DEVICE)
    device_mock = dbus.Interface(device, dbusmock.MOCK_IFACE)
    device_properties(device_mock, {"UUIDs": dbus.Array([MIDI_SERVICE], signature="s"), "RSSI": dbus.Int16(-40)})
    # Connect and Disconnect only answer; the test moves Connected.
    device_mock.AddMethod("org.bluez.Device1", "Connect", "", "", "")
    device_mock.AddMethod("org.bluez.Device1", "Disconnect", "", "", "")
    time.sleep(0.3)
    probe.stdin.write("go\n")
    probe.stdin.flush()

    wait_for("no Connect", lambda: len(device_mock.GetMethodCalls("Connect")) >= 1, probe, deadline)
    device_properties(device_mock, {"Connected": True, "ServicesResolved": True})
    wait_for("no StartNotify", lambda: char_mock.GetMethodCalls("StartNotify"), probe, deadline)
    wait_for("no first write", lambda: char_mock.GetMethodCalls("WriteValue"), probe, deadline)
    notify(char_mock, [0x80, 0x85, 0x80, 0x3C, 0x00])

    # The probe connects again at once: the first link's end comes only
    # after bluetoothd answered the Disconnect, as it may.
    wait_for("no Disconnect", lambda: device_mock.GetMethodCalls("Disconnect"), probe, deadline)
    time.sleep(0.5)
    device_properties(device_mock, {"Connected": False, "ServicesResolved": False})
    wait_for("no second Connect", lambda: len(device_mock.GetMethodCalls("Connect")) >= 2, probe, deadline)
    # The first link's writes all came before its Disconnect; counted before
    # the second link comes up, since the probe may write its note before
    # this test runs again.
    writes = len(char_mock.GetMethodCalls("WriteValue"))
    device_properties(device_mock, {"Connected": True, "ServicesResolved": True})
    wait_for("no second write", lambda: len(char_mock.GetMethodCalls("WriteValue")) > writes, probe, deadline)
    last = char_mock.GetMethodCalls("WriteValue")[-1]
    if bytes(int(b) for b in last[1][0]) != bytes([0x80, 0x80, 0x90, 0x3E, 0x64]):
        fail("second note packet %r" % bytes(int(b) for b in last[1][0]).hex(), probe)
    notify(char_mock, [0x80, 0x86, 0x80, 0x3E, 0x00])

    probe.wait(timeout=35)
    reader.join(timeout=5)
    out = "".join(lines)
    print(out)
    for line in ("entries 1", "connected 00000000-0000-0000-0000-C0DE00000001", "received 80 3C 00 ts 5",
                 "connected again 00000000-0000-0000-0000-C0DE00000001", "sent again",
                 "received again 80 3E 00 ts 6", "updates true true", "done"):
        if line not in out.splitlines():
            fail("missing line: " + line)
    # A report of the services that the connection did not ask for (an
    # earlier link's request) comes without them, or sets it up twice.
    if "perif didDiscoverServices  nil" in out or out.count("set up characteristic for device") != 2:
        fail("services reported to a connection that did not ask for them")
    print("passed")


def daemon_scenario(bus, probe_path):
    """bluetoothd is not on the bus when the probe starts, comes later, and
    goes away while the probe is connected."""
    probe = subprocess.Popen([probe_path, "30", "daemon"], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, RAV_LOG="quiet"))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(probe.stdout.readline, "")), daemon=True)
    reader.start()
    deadline = time.time() + 30
    wait_for("the probe did not start", lambda: "ready\n" in lines, probe, deadline)
    mock_proc = start_mock(bus)
    try:
        device_mock = dbus.Interface(bus.get_object("org.bluez", DEVICE), dbusmock.MOCK_IFACE)
        char_mock = dbus.Interface(bus.get_object("org.bluez", CHARACTERISTIC), dbusmock.MOCK_IFACE)
        passes = 0
        while not device_mock.GetMethodCalls("Connect"):
            if time.time() > deadline:
                fail("no Connect once bluetoothd came", probe)
            if passes % 10 == 0:
                device_properties(device_mock, {"RSSI": dbus.Int16(-50 - (passes // 10) % 2)})
            passes += 1
            time.sleep(0.02)
        device_properties(device_mock, {"ServicesResolved": True})
        wait_for("no StartNotify", lambda: char_mock.GetMethodCalls("StartNotify"), probe, deadline)
        wait_for("not connected", lambda: any(l.startswith("connected ") for l in lines), probe, deadline)
    finally:
        mock_proc.terminate()
        mock_proc.wait(timeout=5)
    probe.wait(timeout=30)
    reader.join(timeout=5)
    out = "".join(lines)
    print(out)
    if out.splitlines()[:2] != ["powered 0 permitted 0", "ready"]:
        fail("before bluetoothd came: %r" % out.splitlines()[:2])
    for line in ("connected 00000000-0000-0000-0000-C0DE00000001", "lost", "done"):
        if line not in out.splitlines():
            fail("missing line: " + line)
    if out.splitlines()[-2] != "powered 0 permitted 0":
        fail("after bluetoothd left: %r" % out.splitlines()[-2])
    print("passed")


def start_mock(bus):
    """The BlueZ mock with an adapter and a BLE MIDI device whose service and
    characteristic the object manager announces."""
    mock_proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    return mock_proc


def main():
    probe_path = sys.argv[1]
    bus = dbus.SystemBus()
    if "--daemon-later" in sys.argv[2:]:
        daemon_scenario(bus, probe_path)
        return
    mock_proc = start_mock(bus)
    mock = dbus.Interface(bus.get_object("org.bluez", "/"), "org.bluez.Mock")
    root = dbus.Interface(bus.get_object("org.bluez", "/"), dbusmock.MOCK_IFACE)
    device = bus.get_object("org.bluez", DEVICE)
    try:
        if "--reconnect" in sys.argv[2:]:
            reconnect_scenario(bus, mock, root, probe_path)
            return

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

#!/usr/bin/python3
"""Runs in the "bluetooth" guest (scripts/with-kernel.sh --setup bluetooth):
hci1 advertises as an LE peripheral; the central hci0 scans through
bluetoothd, finds it, connects and resolves its GATT services."""
import os
import subprocess
import sys
import time

import dbus

BLUEZ = "org.bluez"
# bluetoothd keeps Generic Access to itself; Generic Attribute shows on D-Bus.
GENERIC_ATTRIBUTE = "00001801-0000-1000-8000-00805f9b34fb"


def fail(text: str) -> int:
    print(f"FAIL: {text}", file=sys.stderr)
    return 1


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise TimeoutError(f"{what} within {seconds} s")


def main() -> int:
    try:
        central = os.environ["RAV_BT_CENTRAL"]
        peripheral = os.environ["RAV_BT_PERIPHERAL"]
        peripheral_address = os.environ["RAV_BT_PERIPHERAL_ADDRESS"]
    except KeyError as e:
        return fail(f"{e.args[0]} is not set: run this in the bluetooth guest")

    def btmgmt(*args):
        # btmgmt quits at the end of its input, before the controller has
        # answered: the input stays open until it is done.
        command = ["timeout", "10", "btmgmt", "--index", peripheral.removeprefix("hci"), *args]
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True) as process:
            output = process.stdout.read()
        if process.returncode != 0 or "complete" not in output:
            raise RuntimeError(f"btmgmt {' '.join(args)}: {output.strip() or 'no answer'}")

    # The peripheral: LE only, connectable and discoverable (without the
    # latter bluetoothd drops the device again during discovery).
    for setting in (["power", "off"], ["bredr", "off"], ["le", "on"], ["connectable", "on"],
                    ["power", "on"], ["discov", "yes"]):
        btmgmt(*setting)

    bus = dbus.SystemBus()
    objects = dbus.Interface(bus.get_object(BLUEZ, "/"), "org.freedesktop.DBus.ObjectManager")
    adapter_path = f"/org/bluez/{central}"
    adapter = dbus.Interface(bus.get_object(BLUEZ, adapter_path), "org.bluez.Adapter1")
    device_path = f"{adapter_path}/dev_{peripheral_address.replace(':', '_')}"

    if device_path in objects.GetManagedObjects():
        return fail(f"{central} knows {peripheral_address} before scanning")
    adapter.SetDiscoveryFilter({"Transport": "le"})
    adapter.StartDiscovery()
    # The virtual controller announces advertising once, when it is enabled:
    # the central scans first.
    btmgmt("advertising", "on")
    try:
        wait_for(f"{central} finds {peripheral_address}", lambda: device_path in objects.GetManagedObjects(), 20)
    finally:
        adapter.StopDiscovery()
    print(f"{central} found {peripheral_address}")

    device_object = bus.get_object(BLUEZ, device_path)
    dbus.Interface(device_object, "org.bluez.Device1").Connect(timeout=30)
    properties = dbus.Interface(device_object, "org.freedesktop.DBus.Properties")
    wait_for("the services resolve", lambda: properties.Get("org.bluez.Device1", "ServicesResolved"), 20)

    services = sorted(str(interfaces["org.bluez.GattService1"]["UUID"])
                      for path, interfaces in objects.GetManagedObjects().items()
                      if path.startswith(device_path + "/") and "org.bluez.GattService1" in interfaces)
    if GENERIC_ATTRIBUTE not in services:
        return fail(f"the resolved services lack Generic Attribute: {services}")
    print(f"connected and resolved {len(services)} services: {', '.join(services)}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (TimeoutError, RuntimeError, dbus.DBusException) as e:
        sys.exit(fail(str(e)))

# Guest set-up "bluetooth", sourced by guest-main.sh: two virtual LE + BR/EDR
# controllers (hci_vhci and btvirt), hci0 for the central and hci1 for a
# peripheral, a private system bus with an allow-all policy, bluetoothd on it
# (without its MIDI plugin unless the option bluetoothd-midi-plugin is set),
# both adapters powered. With the plugin the ALSA sequencer is loaded too
# (snd-seq), as on a desktop: the plugin offers each BLE MIDI device it
# claims as a sequencer client.
#
# Exports DBUS_SYSTEM_BUS_ADDRESS, RAV_BT_CENTRAL=hci0,
# RAV_BT_PERIPHERAL=hci1, RAV_BT_CENTRAL_ADDRESS and RAV_BT_PERIPHERAL_ADDRESS
# (the controllers' addresses), RAV_BLUETOOTHD_LOG (the daemon's output),
# RAV_BLUETOOTHD_MIDI_PLUGIN (1 with the plugin, 0 without).

readonly bus_address=unix:path=/run/dbus/system_bus_socket

bus_call() {
  DBUS_SYSTEM_BUS_ADDRESS="$bus_address" dbus-send --system --reply-timeout=10000 --print-reply "$@"
}
adapter_property() {
  bus_call --dest=org.bluez "/org/bluez/$1" org.freedesktop.DBus.Properties.Get \
    string:org.bluez.Adapter1 "string:$2"
}
adapter_powered() {
  [[ "$(adapter_property "$1" Powered)" == *"boolean true"* ]]
}
# The kernel reports a controller that failed to come up.
controllers_failed() {
  dmesg | grep -q "Bluetooth: hci[01]: .*failed"
}
adapters_settled() {
  adapters_present || controllers_failed
}
adapters_present() {
  adapter_address hci0 && adapter_address hci1
}
# Prints an adapter's address.
adapter_address() {
  [[ "$(adapter_property "$1" Address)" =~ string\ \"([^\"]*)\" ]] && echo "${BASH_REMATCH[1]}"
}

# shellcheck source=../lib/system-bus-config.sh
. "$here/../lib/system-bus-config.sh"

setup_start() {
  # BlueZ's programs come from the prepared folder and appear at their usual
  # places: /usr/bin (bluetoothctl, btmgmt, btvirt, ...) and
  # /usr/libexec/bluetooth/bluetoothd.
  mount -t overlay -o "lowerdir=$prepared/root/usr/bin:/usr/bin" bluez-bin /usr/bin ||
    setup_failed "cannot lay BlueZ's programs over /usr/bin"
  mkdir -p /usr/libexec/bluetooth
  mount --bind "$prepared/root/usr/libexec/bluetooth" /usr/libexec/bluetooth ||
    setup_failed "cannot bind BlueZ's daemon to /usr/libexec/bluetooth"

  # bnep is loaded here rather than by bluetoothd through the kernel's
  # modprobe helper, which is slow under emulation.
  modprobe -a hci_vhci bnep || setup_failed "modprobe hci_vhci bnep failed"
  wait_until 10 test -c /dev/vhci || setup_failed "no /dev/vhci after loading hci_vhci"

  # btvirt starts before the daemons, which are slow to start under
  # emulation: the kernel gives a new controller two seconds to answer its
  # first command. On a busy machine btvirt can miss that all the same and
  # the controller does not come up; btvirt then starts again.
  local attempt=1 btvirt_pid
  start_daemon btvirt-1 btvirt -l2
  btvirt_pid="${daemons[-1]}"
  mkdir -p /run/dbus
  write_system_bus_config "$bus_address" >/run/dbus/system-bus.conf
  start_daemon dbus-daemon dbus-daemon --nofork --nopidfile --config-file=/run/dbus/system-bus.conf
  wait_until 20 test -S /run/dbus/system_bus_socket || setup_failed "the private system bus did not start"
  local plugin_args=(-P midi) plugin=0
  if has_option bluetoothd-midi-plugin; then
    plugin_args=()
    plugin=1
    modprobe snd-seq || setup_failed "modprobe snd-seq failed"
    wait_until 10 test -c /dev/snd/seq || setup_failed "no /dev/snd/seq after loading the sequencer"
  fi
  # Both sides are bluetoothd, so they would agree on enhanced ATT with
  # several bearers, over which writes without response can overtake each
  # other. BLE-MIDI needs its packets in order and instruments speak plain
  # ATT, so the guest keeps to one bearer.
  # Between two of its own sides bluetoothd loses write commands longer
  # than 510 bytes, though an MTU of 517 allows 514; our backend writes at
  # most 510, but the MIDI plugin fills whole MTUs: with the plugin the MTU
  # offered is 513, so that its packets are 510 bytes at most.
  local exchange_mtu=517
  [ "$plugin" = 1 ] && exchange_mtu=513
  mkdir -p /run/bluetooth-conf
  printf '[GATT]\nChannels = 1\nExchangeMTU = %s\n' "$exchange_mtu" >/run/bluetooth-conf/main.conf
  start_daemon bluetoothd env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" \
    /usr/libexec/bluetooth/bluetoothd -n -f /run/bluetooth-conf/main.conf "${plugin_args[@]}"

  while wait_until 20 adapters_settled; controllers_failed; do
    dmesg | grep -i bluetooth >>"$logs/btvirt-$attempt.log"
    [ "$attempt" -lt 3 ] || setup_failed "the controllers failed to come up three times"
    kill -TERM "$btvirt_pid"
    wait "$btvirt_pid" 2>/dev/null
    wait_until 10 test ! -e /sys/class/bluetooth/hci0
    dmesg -C
    attempt=$((attempt + 1))
    start_daemon "btvirt-$attempt" btvirt -l2
    btvirt_pid="${daemons[-1]}"
  done
  adapters_present || setup_failed "bluetoothd shows no adapters hci0 and hci1"
  timeline "bluetoothd shows both adapters (btvirt start $attempt)"

  local hci central peripheral
  for hci in hci0 hci1; do
    bus_call --dest=org.bluez "/org/bluez/$hci" org.freedesktop.DBus.Properties.Set \
      string:org.bluez.Adapter1 string:Powered variant:boolean:true >/dev/null ||
      setup_failed "cannot power $hci"
  done
  for hci in hci0 hci1; do
    wait_until 20 adapter_powered "$hci" || setup_failed "$hci did not power on"
  done
  central="$(adapter_address hci0)"
  peripheral="$(adapter_address hci1)"
  guest_env+=(DBUS_SYSTEM_BUS_ADDRESS="$bus_address" RAV_BT_CENTRAL=hci0 RAV_BT_PERIPHERAL=hci1
    RAV_BT_CENTRAL_ADDRESS="$central" RAV_BT_PERIPHERAL_ADDRESS="$peripheral"
    RAV_BLUETOOTHD_LOG="$logs/bluetoothd.log" RAV_BLUETOOTHD_MIDI_PLUGIN="$plugin")
}

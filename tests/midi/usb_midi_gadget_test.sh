#!/bin/sh
# In the alsa guest: an instrument on a USB cable (a configfs MIDI gadget on
# dummy_hcd, enumerated by the kernel's own USB audio driver) whose reader
# takes the bytes more slowly than they come. libhollin sends it three SysEx
# of 64 KiB; the kernel must never have dropped bytes on the host's side
# ("seq_midi: MIDI output buffer overrun", while the send is answered as
# taken): long messages to a USB MIDI port go through its raw MIDI device,
# written as room comes. (The gadget itself drops what its reader does not
# take in time; a real instrument makes the host wait instead.)
# Usage: usb_midi_gadget_test.sh USB_MIDI_SEND READER
set -u
send=$1
reader=$2
for m in dummy_hcd libcomposite usb_f_midi snd-usb-audio snd-seq; do
  modprobe "$m" 2>/dev/null || { echo "skipped: no $m in this kernel"; exit 77; }
done
mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
G=/sys/kernel/config/usb_gadget/rav_groove
mkdir -p $G/strings/0x409 $G/configs/c.1/strings/0x409 $G/functions/midi.usb0
echo 0x1d6b > $G/idVendor
echo 0x0104 > $G/idProduct
echo "USB Groove" > $G/strings/0x409/product
ln -s $G/functions/midi.usb0 $G/configs/c.1/
echo dummy_udc.0 > $G/UDC
for i in $(seq 1 100); do
  grep -q "\[fmidi" /proc/asound/cards && grep -q "USB Groove" /proc/asound/cards && break
  sleep 0.1
done
gadget=$(awk '/\[fmidi/ {print $1}' /proc/asound/cards)
[ -n "$gadget" ] || { echo "FAILED: the USB MIDI gadget did not come up"; cat /proc/asound/cards; exit 1; }
dmesg -c > /dev/null
ready=$(mktemp -u)
"$reader" /dev/snd/midiC${gadget}D0 3 "$ready" &
reading=$!
while [ ! -e "$ready" ]; do sleep 0.1; done
RAV_LOG=quiet "$send" "USB Groove" 65536 3 || { echo "FAILED: the sends"; exit 1; }
wait $reading
overruns=$(dmesg | grep -c "output buffer overrun")
echo "host-side overruns in the kernel log: $overruns"
[ "$overruns" -eq 0 ] || { echo "FAILED: the kernel dropped bytes of what was sent as taken"; exit 1; }
echo passed

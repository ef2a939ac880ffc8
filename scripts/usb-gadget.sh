#!/usr/bin/env bash
# A USB MIDI gadget made through configfs: the machine becomes a USB MIDI
# instrument on the cable of its USB device port (or, with dummy_hcd, on a
# USB bus joined to its own host side in software).
#
# Usage: scripts/usb-gadget.sh create NAME [--product TEXT] [--udc UDC] [--no-plug]
#        scripts/usb-gadget.sh unplug NAME     (unbinds it: the host sees the cable pulled)
#        scripts/usb-gadget.sh plug NAME [--udc UDC]  (binds it again: the host enumerates it anew)
#        scripts/usb-gadget.sh remove NAME     (unplugs it and removes what create made)
#        scripts/usb-gadget.sh status NAME     (prints "plugged UDC" or "unplugged")
#
# create makes /sys/kernel/config/usb_gadget/NAME with one configuration
# and one MIDI function (one port each way) and, unless --no-plug, binds it
# to the device controller (--udc, or the first in /sys/class/udc). The
# product string (--product, default "USB Groove") names the device on the
# host side: the kernel's USB audio driver there makes a card "USB-Audio -
# PRODUCT" and a sequencer client PRODUCT with the port "PRODUCT MIDI 1".
# On the gadget side the function is the raw MIDI card "fmidi" (hw:fmidi,0),
# a sequencer client "f_midi" once the sequencer is loaded: the instrument
# plays there, for example
#   groovebox-host serve --midi-port f_midi:0 --usb-gadget NAME
# (or --raw-midi hw:fmidi,0), and a reboot of its firmware update unplugs
# and plugs the gadget as a real instrument leaves the bus.
#
# Kernel modules: libcomposite and usb_f_midi on the gadget side, a device
# controller driver (dummy_hcd in the test guest, which is the host side
# too; dwc2 or another UDC on a board), snd-seq for the sequencer clients;
# on the host side snd-usb-audio. create loads libcomposite and usb_f_midi
# and mounts configfs when they are missing (root needed for all of it).
#
# Two uses:
#  - In the test guest (scripts/with-kernel.sh --setup usb-midi does this):
#    modprobe dummy_hcd snd-usb-audio snd-seq, then create: host and gadget
#    side are both in the one guest.
#  - On a single-board computer with a USB device (OTG) port, cabled to the
#    development machine: enable its controller in gadget mode (on a
#    Raspberry Pi: dtoverlay=dwc2,dr_mode=peripheral and the dwc2 module),
#    run create there and serve the instrument behind hw:fmidi,0; the
#    development machine sees a USB MIDI device named PRODUCT.
#
# Exit status: 0; 1 when something failed (the path and the cause on
# standard error); 2 on a usage error.

set -u

readonly USAGE=2
root="${RAV_USB_GADGET_ROOT:-/sys/kernel/config/usb_gadget}"

usage() { sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; }
usage_error() {
  echo "usb-gadget.sh: $*" >&2
  echo "usage: scripts/usb-gadget.sh create|unplug|plug|remove|status NAME [OPTIONS]" >&2
  exit "$USAGE"
}
die() {
  echo "usb-gadget.sh: $*" >&2
  exit 1
}

# Writes a value into a configfs attribute, naming the file on failure.
put() {
  printf '%s\n' "$2" >"$1" 2>/dev/null || die "cannot write \"$2\" to $1 ($(write_error "$1" "$2"))"
}
write_error() {
  { printf '%s\n' "$2" >"$1"; } 2>&1 | sed 's/^.*: //' | head -n 1
}

first_udc() {
  local udc
  for udc in /sys/class/udc/*; do
    [ -e "$udc" ] && { basename "$udc"; return 0; }
  done
  return 1
}

[ "$#" -ge 1 ] || usage_error "no action given"
case "$1" in
  -h | --help) usage; exit 0 ;;
  create | unplug | plug | remove | status) action="$1" ;;
  *) usage_error "unknown action: $1" ;;
esac
shift
[ "$#" -ge 1 ] || usage_error "$action needs a gadget NAME"
name="$1"
shift
case "$name" in
  "" | . | .. | */* | -*) usage_error "\"$name\" is no gadget name" ;;
esac
product="USB Groove"
udc=""
plug=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    --product)
      [ "$action" = create ] || usage_error "--product is for create"
      [ "$#" -ge 2 ] && [ -n "$2" ] || usage_error "--product needs a text"
      product="$2"
      shift 2
      ;;
    --udc)
      [ "$action" = create ] || [ "$action" = plug ] || usage_error "--udc is for create and plug"
      [ "$#" -ge 2 ] && [ -n "$2" ] || usage_error "--udc needs a controller name"
      udc="$2"
      shift 2
      ;;
    --no-plug)
      [ "$action" = create ] || usage_error "--no-plug is for create"
      plug=0
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown option: $1" ;;
  esac
done

gadget="$root/$name"

bind_to() {
  local controller="$1"
  if [ -z "$controller" ]; then
    controller="$(first_udc)" || die "no USB device controller in /sys/class/udc (load dummy_hcd, or the board's UDC driver)"
  fi
  [ -e "/sys/class/udc/$controller" ] || [ -n "${RAV_USB_GADGET_ROOT:-}" ] ||
    die "/sys/class/udc/$controller: no such device controller"
  put "$gadget/UDC" "$controller"
}

bound_to() {
  local current=""
  [ -r "$gadget/UDC" ] && IFS= read -r current <"$gadget/UDC"
  printf '%s' "$current"
}

need_gadget() {
  [ -d "$gadget" ] || die "$gadget: no such gadget (create makes it)"
}

case "$action" in
  create)
    [ -e "$gadget" ] && die "$gadget already exists"
    if [ -z "${RAV_USB_GADGET_ROOT:-}" ]; then
      [ -d /sys/kernel/config/usb_gadget ] || modprobe libcomposite 2>/dev/null || true
      if [ ! -d /sys/kernel/config/usb_gadget ]; then
        grep -qs ' /sys/kernel/config configfs ' /proc/mounts ||
          mount -t configfs none /sys/kernel/config 2>/dev/null || die "cannot mount configfs at /sys/kernel/config"
      fi
      [ -d "$root" ] || die "$root: no such folder (the libcomposite module is missing)"
      modprobe usb_f_midi 2>/dev/null || true
    fi
    mkdir "$gadget" 2>/dev/null || die "cannot make $gadget"
    put "$gadget/idVendor" 0x1d6b   # Linux Foundation
    put "$gadget/idProduct" 0x0104  # Multifunction Composite Gadget
    put "$gadget/bcdDevice" 0x0100
    put "$gadget/bcdUSB" 0x0200
    mkdir -p "$gadget/strings/0x409" "$gadget/configs/c.1/strings/0x409" ||
      die "cannot make the strings and configuration of $gadget"
    put "$gadget/strings/0x409/manufacturer" "Groovebox development"
    put "$gadget/strings/0x409/product" "$product"
    put "$gadget/strings/0x409/serialnumber" "$name"
    put "$gadget/configs/c.1/strings/0x409/configuration" "MIDI"
    put "$gadget/configs/c.1/MaxPower" 100
    mkdir "$gadget/functions/midi.usb0" 2>/dev/null ||
      die "cannot make $gadget/functions/midi.usb0 (the usb_f_midi module is missing)"
    ln -s "$gadget/functions/midi.usb0" "$gadget/configs/c.1/" || die "cannot link the MIDI function into $gadget/configs/c.1"
    [ "$plug" -eq 0 ] || bind_to "$udc"
    ;;
  unplug)
    need_gadget
    [ -z "$(bound_to)" ] || put "$gadget/UDC" ""
    ;;
  plug)
    need_gadget
    [ -n "$(bound_to)" ] || bind_to "$udc"
    ;;
  remove)
    need_gadget
    [ -z "$(bound_to)" ] || put "$gadget/UDC" ""
    rm -f "$gadget/configs/c.1/midi.usb0" || die "cannot unlink $gadget/configs/c.1/midi.usb0"
    rmdir "$gadget/configs/c.1/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/midi.usb0" \
      "$gadget/strings/0x409" "$gadget" 2>/dev/null || die "cannot remove $gadget (is it one create made?)"
    ;;
  status)
    need_gadget
    current="$(bound_to)"
    if [ -n "$current" ]; then echo "plugged $current"; else echo "unplugged"; fi
    ;;
esac

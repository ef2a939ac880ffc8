# Guest set-up "usb-midi", sourced by guest-main.sh: a USB MIDI cable inside
# the guest. dummy_hcd joins a USB device controller (dummy_udc.0) and a
# host controller in software; scripts/usb-gadget.sh makes the configfs
# MIDI gadget "groove" with the product string "USB Groove" and binds it,
# and the kernel's own USB audio driver (snd-usb-audio) enumerates it on the
# host side as an instrument on a cable: card "USB-Audio - USB Groove",
# sequencer client "USB Groove" with the port "USB Groove MIDI 1". The
# gadget side is the raw MIDI card fmidi (hw:fmidi,0), sequencer client
# "f_midi", where the test plays the instrument.
#
# Exports RAV_USB_GADGET (the gadget's name, for usb-gadget.sh and
# groovebox-host serve --usb-gadget), RAV_USB_UDC, RAV_USB_PRODUCT,
# RAV_USB_DEVICE (the host side's device in libhollin's list, the port
# "USB Groove MIDI 1"), RAV_USB_GADGET_PORT (f_midi:0) and
# RAV_USB_GADGET_RAW_MIDI (hw:fmidi,0).

setup_start() {
  local gadget=groove product="USB Groove"
  modprobe -a dummy_hcd libcomposite usb_f_midi snd-usb-audio snd-seq snd-seq-midi ||
    setup_failed "modprobe dummy_hcd libcomposite usb_f_midi snd-usb-audio snd-seq snd-seq-midi failed"
  wait_until 10 test -e /sys/class/udc/dummy_udc.0 || setup_failed "no dummy_udc.0 in /sys/class/udc"
  "$here/../usb-gadget.sh" create "$gadget" --product "$product" --udc dummy_udc.0 >"$logs/usb-gadget.log" 2>&1 ||
    setup_failed "usb-gadget.sh create failed: $(cat "$logs/usb-gadget.log")"
  wait_until 15 grep -q "USB-Audio - $product" /proc/asound/cards || setup_failed "no card \"USB-Audio - $product\""
  wait_until 15 grep -q "\[fmidi" /proc/asound/cards || setup_failed "no gadget-side card fmidi"
  wait_until 10 test -c /dev/snd/seq || setup_failed "no /dev/snd/seq"
  wait_until 10 grep -q "\"f_midi\"" /proc/asound/seq/clients || setup_failed "no sequencer client f_midi"
  wait_until 10 grep -q "\"$product\"" /proc/asound/seq/clients || setup_failed "no sequencer client \"$product\""
  cp /proc/asound/cards "$logs/asound-cards.log"
  cp /proc/asound/seq/clients "$logs/seq-clients.log" 2>/dev/null
  guest_env+=(RAV_USB_GADGET="$gadget" RAV_USB_UDC=dummy_udc.0 "RAV_USB_PRODUCT=$product" "RAV_USB_DEVICE=$product MIDI 1"
    RAV_USB_GADGET_PORT=f_midi:0 RAV_USB_GADGET_RAW_MIDI=hw:fmidi,0)
}

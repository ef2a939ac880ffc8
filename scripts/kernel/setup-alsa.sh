# Guest set-up "alsa", sourced by guest-main.sh: the sequencer with its
# "Midi Through" client (snd-seq-dummy), one card of virtual raw MIDI ports,
# each also a sequencer client (snd-virmidi), and a loopback sound card whose
# playback device 0 comes back on capture device 1 (snd-aloop).
#
# Exports RAV_ALSA_VIRMIDI (the virtual raw MIDI card, hw:VirMIDI) and
# RAV_ALSA_LOOPBACK (the loopback card, hw:Loopback).

setup_start() {
  modprobe -a snd-seq-dummy snd-virmidi snd-aloop || setup_failed "modprobe snd-seq-dummy snd-virmidi snd-aloop failed"
  wait_until 10 test -c /dev/snd/seq || setup_failed "no /dev/snd/seq after loading the sequencer"
  wait_until 10 grep -q VirMIDI /proc/asound/cards || setup_failed "no VirMIDI card in /proc/asound/cards"
  wait_until 10 grep -q Loopback /proc/asound/cards || setup_failed "no Loopback card in /proc/asound/cards"
  cp /proc/asound/cards "$logs/asound-cards.log"
  guest_env+=(RAV_ALSA_VIRMIDI=hw:VirMIDI RAV_ALSA_LOOPBACK=hw:Loopback)
}

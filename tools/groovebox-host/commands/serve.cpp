// serve: the built-in instrument as a process of its own for any host
// program: content, firmware update and audio stream on every link asked
// for (an ALSA sequencer client, an existing sequencer port such as the
// gadget side of a USB MIDI cable, a raw MIDI device, the TCP link, a BLE
// MIDI peripheral), until SIGINT or SIGTERM.
#include "tools/groovebox-host/commands.h"
#include "tools/groovebox-host/commands/serve_instrument.h"

namespace host {

Command addServeCommand(CLI::App& app) {
  auto* command = app.add_subcommand(
      "serve", "the built-in instrument for other programs, on every link asked for, until interrupted");
  command->footer(
      "Prints one line per transfer or update it takes part in, and, once every link is up, one line that "
      "begins with \"serving\". A reboot of the firmware update takes the instrument off its MIDI links (a "
      "sequencer client of its own removes its port and makes it again) and, with --usb-gadget, off the USB bus.");
  auto o = std::make_shared<ServeOptions>();
  command->add_flag("--midi", o->midi, "a client of the ALSA sequencer that any host program sees as a MIDI device");
  auto* name = command->add_option("--midi-name", o->midiName,
                                   "the sequencer client's name, also the advertised name on --wifi (default \"" +
                                       o->midiName + "\")");
  command->add_option("--midi-port", o->midiPort,
                      "play the instrument behind this existing sequencer port, CLIENT:PORT (e.g. f_midi:0, the "
                      "gadget side of a USB MIDI cable)");
  command->add_option("--raw-midi", o->rawMidi, "read and write this raw MIDI device (e.g. hw:fmidi,0)");
  auto* wifi = command->add_option("--wifi", o->wifi,
                                   "the TCP instrument on [ADDRESS:]PORT (every interface unless ADDRESS; e.g. 5000 "
                                   "or 127.0.0.1:5000)");
  wifi->expected(1);
  command->add_flag("--no-advertise", o->noAdvertise, "with --wifi: no DNS-SD advertisement");
  command->add_flag("--ble", o->ble, "a real BLE MIDI peripheral of bluetoothd");
  auto* adapter = command->add_option("--adapter", o->bleOptions.adapter, "with --ble: the adapter (default hci1)");
  auto* bleName = command->add_option("--name", o->bleOptions.name,
                                      "with --ble: the advertised name (default \"Groovebox Sim\"; about 8 "
                                      "characters fit beside the service)");
  command->add_option("--slots", o->slots, "keep the instrument's slots in this directory");
  command->add_option("--usb-gadget", o->usbGadget,
                      "a reboot unplugs this configfs USB gadget and plugs it in again (scripts/usb-gadget.sh)");
  command->add_option("--firmware", o->firmware,
                      "the firmware file updates are checked against, byte for byte (without it: not verified)");
  return {command, [command, o, name, adapter, bleName]() -> int {
            if ((adapter->count() || bleName->count()) && !o->ble) return usageError(*command, "--adapter and --name need --ble");
            (void)name;
            if (auto problem = serveUsageProblem(*o)) return usageError(*command, *problem);
            return serveInstrument(*o);
          }};
}

}  // namespace host

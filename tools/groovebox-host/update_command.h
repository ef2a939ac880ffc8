// The firmware commands of groovebox-host: "update" (a firmware update of the
// instrument over MIDI, over the WiFi link, or of the built-in instrument)
// and "firmware-example" (writes a firmware file). Each parses its own
// arguments.
#pragma once

namespace host {

// args: what follows the command word.
int commandUpdate(int argc, char** argv);
int commandFirmwareExample(int argc, char** argv);

extern const char* const kUpdateUsage;

}  // namespace host

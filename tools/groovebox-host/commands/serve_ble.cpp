// serve-ble: the built-in instrument as a real BLE MIDI peripheral of
// bluetoothd (a GATT application and an advertisement on one adapter), for a
// host on another controller or machine; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "sim/ble_gatt/gatt_midi_peripheral.h"
#include "sim/content/simulator.h"
#include "tools/groovebox-host/commands.h"

namespace host {

Command addServeBleCommand(CLI::App& app) {
  auto* command = app.add_subcommand("serve-ble", "the built-in instrument as a real BLE MIDI peripheral of bluetoothd");
  auto options = std::make_shared<sim::ble::GattPeripheralOptions>();
  auto slots = std::make_shared<std::string>();
  command->add_option("--adapter", options->adapter, "the adapter it lives on (default hci1)");
  command->add_option("--name", options->name,
                      "the advertised name (default \"Groovebox Sim\"; about 8 characters fit beside the service)");
  command->add_option("--slots", *slots, "keep the instrument's slots in this directory");
  return {command, [command, options, slots]() -> int {
            if (options->adapter.empty() || options->adapter.find_first_of("/ ") != std::string::npos)
              return usageError(*command, "--adapter needs a name such as hci1");
            if (options->name.empty()) return usageError(*command, "--name needs a name");
            // The signals are waited for here, not delivered to the threads.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            sim::content::ContentSimulator simulator;
            std::string error;
            if (!slots->empty() && !simulator.mirrorTo(*slots, &error)) return failed(error);
            sim::ble::GattMidiPeripheral peripheral(simulator, *options);
            if (!peripheral.registerApplication(&error) || !peripheral.advertise(&error))
              return failed("the BLE MIDI peripheral on " + options->adapter + ": " + error);
            std::printf("the instrument is the BLE MIDI peripheral \"%s\" on %s; interrupt to end\n",
                        options->name.c_str(), options->adapter.c_str());
            std::fflush(stdout);
            int signal = 0;
            sigwait(&stop, &signal);
            std::printf("ended by signal %d\n", signal);
            return kExitOk;
          }};
}

}  // namespace host

// The process frame: the device number from the command line, bringing the
// driver up in order, and the orderly shutdown.
#pragma once

#include <cstdint>

#include "core/driver.h"

namespace kora {

// What start-up needs from the parts around the core; the program wires these
// to the configuration files, the panel and the companion program.
class StartupServices {
  public:
    virtual ~StartupServices() = default;
    // Reads the device profile into the state (settings, sizes, index mapping,
    // version text, access list). False when the driver cannot go on; the
    // loader has already told the user why.
    virtual bool loadDeviceProfile(Driver& d) = 0;
    // Reads the index file, then the lock file.
    virtual void loadTallyFiles(Driver& d) = 0;
    // Starts the companion program hidden; false when it could not be started.
    virtual bool startCompanion() = 0;
    // The panel's own part of its creation (options, lists, layout); runs just
    // before the core fills the port rows and starts the timers.
    virtual void createPanel(Driver&) {}
};

constexpr int kExitFailedStart = 1;

// The whole command line read as atoi reads it ("12abc" is 12; nothing is 0).
int32_t deviceFromCommandLine(const char* commandLine);
// The same for argv: the arguments after the program name, joined by spaces.
int32_t deviceFromArguments(int argc, const char* const* argv);

// Brings the driver up for one device with its main window. False when the
// start failed; the host has then been asked to quit with a non-zero code.
bool startDriver(Driver& d, StartupServices& services, int32_t device, Hwnd mainWindow);

// The core's part of creating the panel: port rows, driver fields, timers 1, 2
// and 3, and whether commands are accepted from the start.
void createPanelCore(Driver& d);

// Tells NEXUS and the partners, closes the ports, stops the timers, saves the
// tally files when NEXUS was found and ends the loop with exitCode. May run
// more than once.
void shutdown(Driver& d, int exitCode = 0);

}  // namespace kora

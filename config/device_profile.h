// The device profile "DEV_%03d.INI": read once at start-up into the device
// state. The loader completes the profile: a missing or refused value is
// written back with its default, so the first start leaves a complete profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/index_mapping.h"
#include "config/locations.h"
#include "config/profile_files.h"
#include "core/device.h"
#include "core/links.h"

namespace kora {

std::string profileFileName(int32_t device);
// The operator panel's placement file, in the temporary folder.
std::string placementFileName(int32_t device);

// The program's version text, compiled in.
const char* compiledVersionText();

struct ProfileLoadResult {
    // False when a database size is missing or too large for the tables: the
    // messages have been shown and the driver should close.
    bool mayStart = true;
    // Present when IndexMapping is 1.
    std::unique_ptr<indexMapping> mapping;
};

// Loads the profile of state.deviceNumber: name, database sizes, IndexMapping
// (preparing and loading the mapping files when it is 1), the VXR keys, the
// port slots Com_1..Com_8, the version text and the access list. Always runs
// to its end, whatever it finds. First it removes the temporaries that writes
// cut short left beside the profile and the placement file. The profile and
// the mapping files are read from and written to `files`.
ProfileLoadResult loadDeviceProfile(DeviceState& state, const Locations& locations,
                                    MessageBoxes& boxes, DebugSink& debug,
                                    ProfileFiles& files = diskFiles());

// Reads section Dialog into state.panelOptions. Virtuals, Keyboard, EnableBtn
// and Park are stored inverted: the panel start-up toggles each of them once.
void loadPanelOptions(DeviceState& state, const Locations& locations,
                      ProfileFiles& files = diskFiles());

// Section Web: the driver's web page. It is read only, never completed: a
// profile without the section has no page and gets none written.
struct WebProfile {
    bool present = false;
    std::string listen;     // Listen: "HOST:PORT" or "PORT"; "" when not given
    std::string keyFile;    // KeyFile: the control key's file; "" when not given
    bool openView = false;  // OpenView=1: viewing without the key
    // CertificateFile and CertificateKeyFile (PEM): HTTPS when both are given.
    std::string certificateFile;
    std::string certificateKeyFile;
};
WebProfile readWebProfile(int32_t device, const Locations& locations);

// Writes one Dialog option (Extend, Virtuals, ...) as "1" or "0".
void writePanelOption(int32_t device, const Locations& locations, std::string_view key, bool on);

}  // namespace kora

// Where the driver's files live. Every file is named by a bare file name and
// turned into a full path here; nothing else builds directory paths.
//
// The location mode is decided on the first call of any resolver and kept for
// the life of the object (the program makes one per process):
//   2 environment      KC_ROOT is defined (empty included)
//   3 config file      otherwise, when Config/ConfigPath of the machine-wide
//                      file is not empty
//   1 system directory otherwise
// Only the mode is kept; directories are worked out again on every call.
//
// In the system-directory mode the state files (index, lock, placement) go to
// $STATE_DIRECTORY when the service manager sets it (the package's unit has
// StateDirectory=vxr), else to the state directory given to the constructor
// (the program gives the package's /var/lib/vxr when it is there), and only
// the configuration stays in /etc/kora. The other two modes ignore both.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kora {

// Looks up one environment variable; nothing when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvLookup processEnvironment();
EnvLookup fixedEnvironment(std::map<std::string, std::string> vars);

enum class LocationMode { kUndecided = 0, kSystemDirectory = 1, kEnvironment = 2, kConfigFile = 3 };

class Locations {
  public:
    // systemDirectory stands in for the Windows directory and ends with "/".
    explicit Locations(EnvLookup env, std::string systemDirectory = "/etc/kora/",
                       std::string stateDirectory = "");

    LocationMode mode() const;

    // The machine-wide file: $KC_CONFIG_FILE, else /etc/kora_config.ini.
    std::string machineConfigFile() const;

    // The value of [Ports] COM<n>= in the machine-wide file (a device path or
    // tcp:HOST:PORT, checked by the serial library); nothing when the key is
    // missing or empty.
    std::optional<std::string> portName(int comNumber) const;

    // The installation root, ending with "/".
    std::string rootDirectory() const;
    // A configuration file such as the device profile.
    std::string configFilePath(std::string_view name) const;
    // A state file (index and lock files).
    std::string dataFilePath(std::string_view name) const;
    // A temporary file (the panel's placement file).
    std::string tempFilePath(std::string_view name) const;
    // The index mapping files; decided afresh on every call, see the .cpp.
    std::string mappingFilePath(std::string_view name) const;

    // A file argument that is an absolute path is used unchanged; any other
    // goes through configFilePath.
    std::string profilePath(std::string_view file) const;

    std::string profileRead(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view defaultText, size_t maxChars = 511) const;
    // A failed write is not reported to the caller; the result is for tests.
    bool profileWrite(std::string_view file, std::string_view section, std::string_view key,
                      std::string_view value) const;

  private:
    std::optional<std::string> env(const char* name) const { return env_(name); }
    std::string machineConfigValue(const char* key, size_t maxChars) const;
    std::string platformTempDirectory() const;
    std::optional<std::string> serviceStateDirectory() const;

    EnvLookup env_;
    std::string systemDirectory_;
    std::string stateDirectory_;
    mutable LocationMode mode_ = LocationMode::kUndecided;
};

// The locations of the program itself: /etc/kora, and the package's state
// directory /var/lib/vxr when it exists, so that a driver started by hand
// uses the files its unit uses.
Locations programLocations(EnvLookup env);

}  // namespace kora

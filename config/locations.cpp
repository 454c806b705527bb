#include "config/locations.h"

#include <sys/stat.h>

#include <cstdlib>

#include "config/ini_file.h"
#include "config/text.h"

namespace kora {

EnvLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

EnvLookup fixedEnvironment(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

Locations::Locations(EnvLookup env, std::string systemDirectory, std::string stateDirectory)
    : env_(std::move(env)),
      systemDirectory_(std::move(systemDirectory)),
      stateDirectory_(std::move(stateDirectory)) {
    if (systemDirectory_.empty() || systemDirectory_.back() != '/') systemDirectory_ += '/';
    if (!stateDirectory_.empty() && stateDirectory_.back() != '/') stateDirectory_ += '/';
}

Locations programLocations(EnvLookup env) {
    constexpr const char* kPackageStateDirectory = "/var/lib/vxr/";
    struct stat st {};
    const bool installed = ::stat(kPackageStateDirectory, &st) == 0 && S_ISDIR(st.st_mode);
    return Locations(std::move(env), "/etc/kora/", installed ? kPackageStateDirectory : "");
}

std::string Locations::machineConfigFile() const {
    return env("KC_CONFIG_FILE").value_or("/etc/kora_config.ini");
}

std::string Locations::machineConfigValue(const char* key, size_t maxChars) const {
    return readProfileString(machineConfigFile(), "Config", key, "", maxChars);
}

std::optional<std::string> Locations::portName(int comNumber) const {
    std::string value =
        readProfileString(machineConfigFile(), "Ports", "COM" + std::to_string(comNumber), "", 511);
    if (value.empty()) return std::nullopt;
    return value;
}

LocationMode Locations::mode() const {
    if (mode_ == LocationMode::kUndecided) {
        if (env("KC_ROOT"))
            mode_ = LocationMode::kEnvironment;
        else if (!machineConfigValue("ConfigPath", 255).empty())
            mode_ = LocationMode::kConfigFile;
        else
            mode_ = LocationMode::kSystemDirectory;
    }
    return mode_;
}

// KC_ROOT without KC_SYSTEM takes an empty system part.
std::string Locations::rootDirectory() const {
    switch (mode()) {
        case LocationMode::kEnvironment: {
            std::string root = env("KC_ROOT").value_or("") + "/";
            const std::string system = env("KC_SYSTEM").value_or("");
            if (!system.empty()) root += system + "/";
            return root;
        }
        case LocationMode::kConfigFile:
            return machineConfigValue("ConfigPath", 511) + "/";
        default:
            return systemDirectory_;
    }
}

// In the environment mode every name is lower case, and the name nexus.ini
// stands for the system-wide file kora_system.ini.
static std::string environmentName(std::string_view name) {
    std::string lowered = text::lower(name);
    if (lowered == "nexus.ini") lowered = "kora_system.ini";
    return lowered;
}

std::string Locations::configFilePath(std::string_view name) const {
    if (mode() == LocationMode::kEnvironment)
        return rootDirectory() + "config/system/" + environmentName(name);
    return rootDirectory() + std::string(name);
}

// The first folder of $STATE_DIRECTORY (systemd lists one per StateDirectory=
// entry, separated by ':'), else the one given; ending with "/". Nothing when
// there is neither.
std::optional<std::string> Locations::serviceStateDirectory() const {
    std::string dir = env("STATE_DIRECTORY").value_or("");
    dir = dir.substr(0, dir.find(':'));
    if (dir.empty()) dir = stateDirectory_;
    if (dir.empty()) return std::nullopt;
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string Locations::dataFilePath(std::string_view name) const {
    if (mode() == LocationMode::kEnvironment) return rootDirectory() + "data/" + text::lower(name);
    if (mode() == LocationMode::kSystemDirectory)
        if (auto state = serviceStateDirectory()) return *state + std::string(name);
    return rootDirectory() + std::string(name);
}

std::string Locations::platformTempDirectory() const {
    std::string dir = env("TMPDIR").value_or("");
    if (dir.empty()) return "/tmp/";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string Locations::tempFilePath(std::string_view name) const {
    switch (mode()) {
        case LocationMode::kEnvironment:
            return rootDirectory() + "temp/" + environmentName(name);
        case LocationMode::kConfigFile:
            return machineConfigValue("TempPath", 511) + "/" + std::string(name);
        default:
            return serviceStateDirectory().value_or(platformTempDirectory()) + std::string(name);
    }
}

// The mapping files are found by a rule of their own that ignores the cached
// mode: the environment counts only when KC_ROOT is set and non-empty (KC_SYSTEM
// may be missing: the same empty system part as rootDirectory takes, so that the
// files the loader prepares are the files it reads); otherwise ConfigPath,
// otherwise the system directory. The name is lower-cased in the environment
// case, as configFilePath does in that mode.
std::string Locations::mappingFilePath(std::string_view name) const {
    const std::string root = env("KC_ROOT").value_or("");
    const std::string system = env("KC_SYSTEM").value_or("");
    if (!root.empty()) {
        std::string dir = root + "/";
        if (!system.empty()) dir += system + "/";
        return dir + "config/system/" + text::lower(name);
    }
    const std::string configPath = machineConfigValue("ConfigPath", 255);
    if (!configPath.empty()) return configPath + "/" + std::string(name);
    return systemDirectory_ + std::string(name);
}

std::string Locations::profilePath(std::string_view file) const {
    if (!file.empty() && file.front() == '/') return std::string(file);
    return configFilePath(file);
}

std::string Locations::profileRead(std::string_view file, std::string_view section,
                                   std::string_view key, std::string_view defaultText,
                                   size_t maxChars) const {
    return readProfileString(profilePath(file), section, key, defaultText, maxChars);
}

bool Locations::profileWrite(std::string_view file, std::string_view section, std::string_view key,
                             std::string_view value) const {
    return writeProfileString(profilePath(file), section, key, value);
}

}  // namespace kora

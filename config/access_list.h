// The workstation access list: key Access of section Security in the device
// profile, turned into the access table (workstation 0 always allowed).
#pragma once

#include <string_view>

#include "config/debug_log.h"
#include "config/locations.h"
#include "core/device.h"
#include "core/links.h"

namespace kora {

// Builds the table from an Access text: ALL anywhere (any case) allows
// 1..1000; otherwise a ","-separated list of numbers and "first-last" ranges,
// of which only 1..999 count. A range from which two numbers cannot be read
// is ignored.
void applyAccessText(std::string_view accessText, std::array<uint8_t, kMaxWorkstation + 1>& table);

// Reads Security/Access of the device's profile (writing "ALL" back when it
// reads exactly that), logs it and rebuilds state.access.
void loadAccessList(DeviceState& state, const Locations& locations, DebugLog& log);
// The same for the Access text as read.
void applyAccessList(DeviceState& state, std::string_view access, DebugLog& log);

class ProfileAccessList : public AccessListLoader {
  public:
    ProfileAccessList(DeviceState& state, const Locations& locations, DebugSink& debug)
        : state_(state), locations_(locations), log_(debug, state.settings) {}

    // The RF command re-reads the list.
    void reloadAccessList() override { loadAccessList(state_, locations_, log_); }

  private:
    DeviceState& state_;
    const Locations& locations_;
    DebugLog log_;
};

}  // namespace kora

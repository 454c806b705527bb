// vxr --status [--json] <device>: how the running driver of a device is, read
// from the status file it keeps current in its runtime folder.
#pragma once

#include <cstdio>

namespace kora {

constexpr int kExitNoDriver = 3;      // no driver runs for the device
constexpr int kExitNotAnswering = 4;  // it runs but has not updated its status for a while

// The status as text, or as one JSON object with `json`. 0 when the driver
// answers.
int runStatusQuery(int device, bool json, std::FILE* out, std::FILE* err);

}  // namespace kora

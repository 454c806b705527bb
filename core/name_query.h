// The name NEXUS gives a source or destination of the device (message 2164).
#pragma once

#include <string>

#include "core/driver.h"
#include "core/driver_view.h"

namespace kora {

// One name query to NEXUS; control characters of a short or missing answer
// are left out, so a NEXUS that does not answer gives "".
std::string queryNexusName(Driver& d, NameKind kind, int number);

}  // namespace kora

// The status file that `vxr --status` reads, of any content: what it takes
// is shown as text, JSON and Prometheus figures without fault, and the JSON
// it writes of it reads back as the same JSON.
#include <cstdlib>
#include <string>

#include "status/driver_status.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto status = parseStatusJson(text);
    if (!status) return 0;
    (void)statusText(*status, 1'700'000'000);
    (void)prometheusText(*status);
    (void)serviceStatusLine(*status);
    const std::string written = statusJson(*status);
    const auto again = parseStatusJson(written);
    if (!again || statusJson(*again) != written) std::abort();
    return 0;
}

// kora-routersim: a router on a pseudo-terminal, for the driver's tests and
// for trying the driver by hand.
#include <cstdio>
#include <string>

#include "app/vxr/version.h"
#include "tools/routersim/options.h"
#include "tools/routersim/simulator.h"

int main(int argc, char** argv) {
    if (kora::printVersionIfAsked("kora-routersim", argc, argv)) return 0;
    routersim::Options options;
    std::string error;
    if (!routersim::parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kora-routersim: %s\n%s", error.c_str(), routersim::usageText());
        return 2;
    }
    if (options.help) {
        std::fputs(routersim::usageText(), stdout);
        return 0;
    }
    routersim::Simulator simulator(options);
    return simulator.run();
}

// The command line of kora-partner.
#pragma once

#include <optional>
#include <string>

#include "tools/kora-partner/partner.h"

namespace kora::partner {

struct Options {
    std::string desktop;  // empty: the default desktop directory
    int device = 0;
    Role role = Role::kClient;
    Link link = Link::kDll;
    std::string driver;  // window handle in hex; empty: from vxr_%03d.hwnd
    int64_t answer = 1;
    int64_t textAnswer = 1;
    std::optional<int64_t> registerMessage;
    std::optional<int64_t> registerLParam;
    bool stay = false;
    bool help = false;
};

// False with a reason in error for a bad command line.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace kora::partner

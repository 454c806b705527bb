// The command line of kora-nexus.
#pragma once

#include <optional>
#include <string>

namespace kora::nexus {

struct Options {
    std::string desktop;  // empty: the default desktop directory
    int workstation = 1;
    std::optional<int64_t> registerAnswer;  // forced answer to every registration
    std::string namesFile;
    bool stay = false;  // keep running when standard input ends
    // For a person at the prompt (see prompt_view.h).
    bool sumUp = false;
    bool explain = false;
    std::string bannerFile;
    std::string driverLog;
    bool help = false;
};

// False with a reason in error for a bad command line.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace kora::nexus

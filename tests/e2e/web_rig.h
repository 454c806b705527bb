// The driver of device 5 with its web surface on a free loopback port, a
// TVHRCP router on COM 1 and a NEXUS stand-in that names every source and
// destination ("Camera n", "Monitor n").
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/e2e/driver_rig.h"
#include "tests/e2e/web_client.h"

namespace e2e {

class WebRig : public DriverRig {
  protected:
    void startWebDriver(int sources = 16, int dests = 16, bool openView = false,
                        const ProfileSection& moreWeb = {}, bool pageExpected = true) {
        const std::string keyFile = install_.dir() + "/web.key";
        std::ofstream(keyFile) << key_ << "\n";
        ::chmod(keyFile.c_str(), 0600);
        const std::string names = install_.dir() + "/names.txt";
        {
            std::ofstream out(names);
            for (int n = 1; n <= std::max(sources, dests); ++n)
                out << "5 0 " << n << " Camera " << n << "\n5 1 " << n << " Monitor " << n << "\n";
        }
        Profile profile = routerProfile({{1, "TVHRCP", 1, dests}}, {}, sources, dests);
        profile.push_back({"Web",
                           {{"Listen", "127.0.0.1:0"},
                            {"KeyFile", keyFile},
                            {"OpenView", openView ? "1" : "0"}}});
        for (const auto& entry : moreWeb) profile.back().second.push_back(entry);
        install_.writeProfile(kDevice, profile);
        startNexus({"--names", names});
        startRouter("tvhrcp",
                    {"--dests", std::to_string(dests), "--sources", std::to_string(sources)});
        startRegisteredDriver();
        if (!pageExpected) return;
        port_ = webPortOf(*driver_);
        ASSERT_NE(port_, 0) << "the driver did not say where its page is";
    }

    const std::string key_ = "e2e-key-5f1c0a9d7b3e2468";
    uint16_t port_ = 0;
};

}  // namespace e2e

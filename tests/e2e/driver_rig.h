// A test fixture that brings up the driver of one device with its peers,
// each a real process on the test's own desktop and installation.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process_harness.h"

namespace e2e {

inline constexpr int kDevice = 5;

// "RR 005 <dest> <src>" as the driver reports a tally.
std::string revertiveText(int dest, int source);
// A stand-in line "REVERTIVE <msg> flags=... RR 005 <dest> <src>".
LineMatch revertiveOf(int dest, int source);
// Any revertive line for dest.
LineMatch revertiveFor(int dest);
// A stand-in line "STATE device=5 mode=<mode>".
LineMatch stateReport(int mode);
// The simulator's "ROUTE d s" / "POLL d" line (no source when 0), with or
// without a level letter.
LineMatch routerEvent(const std::string& kind, int dest, int source = 0);
// "MSG 2742 w=5 l=<source << 16 | dest>" as the partner prints a tally.
std::string partnerTally(int dest, int source);

// Sets a key of a section, adding the section or key when missing.
void setKey(Profile& profile, const std::string& section, const std::string& key,
            const std::string& value);

// A 16 x 16 device in simulation: commands act on the tally table at once.
Profile simulationProfile(const ProfileSection& extraVxr = {});
// A device with one port slot per entry of ports (Com_1, Com_2, ...), each
// "Port Protocol MinDest MaxDest"; fast polling, commands enabled at once.
struct PortSlot {
    int port;
    std::string protocol;
    int minDest;
    int maxDest;
};
Profile routerProfile(const std::vector<PortSlot>& ports, const ProfileSection& extraVxr = {},
                      int sources = 16, int dests = 16);

// Destinations 1..16 on source, but for the changes (destination, source).
std::map<int, int> talliesOf(int source, const std::map<int, int>& changes);

class DriverRig : public ::testing::Test {
  protected:
    explicit DriverRig(std::string system = "") : install_(std::move(system)) {}

    Process& startNexus(const std::vector<std::string>& extraArgs = {});
    Process& startDriver();
    // The driver with COM 1 named in [Ports] (a device path or tcp:HOST:PORT)
    // and no COM directory, once the stand-in has seen it register.
    Process& startDriverWithPort1(const std::string& portName);
    // The driver, once the stand-in has seen it register.
    Process& startRegisteredDriver();
    Process& startRouter(const std::string& protocol,
                         const std::vector<std::string>& extraArgs = {}, int port = 1);
    // kora-partner as "driver" or "client" of device 5.
    Process& startPartner(const std::string& role);

    // A failed test shows the last lines of each process, for the cause.
    void TearDown() override;

    // SIGTERM to the driver; it must save and exit 0.
    void stopDriver();
    // The tallies the driver reports for 1..last when asked with RP.
    std::map<int, int> polledTallies(int last = 16);

    Installation install_;
    std::unique_ptr<Process> nexus_;
    std::unique_ptr<Process> router_;
    std::unique_ptr<Process> driver_;
    std::unique_ptr<Process> partner_;
};

}  // namespace e2e

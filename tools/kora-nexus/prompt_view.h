// kora-nexus for a person at the prompt rather than a test: revertives that
// come together are summed up in one line, a banner waits until the first
// start-up tallies are in so that it stays on screen, the driver's own log
// lines are shown as they are written (the driver says there why it drops or
// ignores a command), and a command to a driver that reported itself RxOnly
// gets a note of what that means.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kora::nexus {

struct PromptSettings {
    bool sumUp = false;     // revertives that come together: one line
    bool explain = false;   // notes on what a driver's reported state does to commands
    std::string banner;     // the text shown once the first start-up tallies are in
    std::string driverLog;  // the driver's standard error, followed
};

// A file that another process appends to, read line by line as it grows.
class FollowedFile {
  public:
    explicit FollowedFile(std::string path) : path_(std::move(path)) {}
    ~FollowedFile();
    FollowedFile(const FollowedFile&) = delete;
    FollowedFile& operator=(const FollowedFile&) = delete;

    // The whole lines written since the last call; none while the file is
    // not there. A file that was cut shorter is read again from its start.
    std::vector<std::string> newLines();

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    long offset_ = 0;
    std::string partial_;
};

// Milliseconds of the steady clock.
uint64_t steadyMs();

class PromptView {
  public:
    PromptView(PromptSettings settings, uint64_t nowMs);

    // An event line: printed at once, after whatever revertives are held.
    void event(const std::string& line);
    // A revertive's event line and its text ("RR 005 001 002").
    void revertive(const std::string& line, const std::string& text, uint64_t nowMs);
    // A driver reported its redundancy state (1 RxOnly, 2 and 3 TxRx).
    void stateReport(int64_t device, uint64_t mode);
    // A command line is about to go to the driver of device.
    void beforeCommand(int64_t device);
    // Held revertives go out once nothing came for a while, the banner after
    // the first table of them from destination 1 on (or at the latest 15 s
    // after the start), new driver log lines as they come.
    void tick(uint64_t nowMs);

  private:
    struct Tally {
        int dest = 0, source = 0;
    };
    bool flushRevertives();
    void showBanner();

    PromptSettings settings_;
    FollowedFile driverLog_;
    uint64_t startedMs_;
    bool bannerShown_ = false;
    std::vector<std::pair<std::string, std::string>> held_;  // line, text
    uint64_t lastRevertiveMs_ = 0;
    std::map<int64_t, uint64_t> modes_;  // the last redundancy state, by device
};

}  // namespace kora::nexus

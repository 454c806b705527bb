// NEXUS as the drivers see it: the window that answers their look-ups and
// registrations, takes their reports and hands them the control system's
// commands typed on standard input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/bus.h"
#include "tools/kora-nexus/names.h"

namespace kora::nexus {

namespace msg {
inline constexpr uint32_t kAnnounce = 2032;
inline constexpr uint32_t kFindNexus = 2031;
inline constexpr uint32_t kFindNexusRegistered = 49153;
inline constexpr uint32_t kDepotCheck = 49552;
inline constexpr uint32_t kWorkstation = 2119;
inline constexpr uint32_t kNsRequest = 2120;
inline constexpr uint32_t kNsReply = 2123;
inline constexpr uint32_t kNameQuery = 2164;
inline constexpr uint32_t kSourceFilter = 2174;
inline constexpr uint32_t kShutdown = 2175;
inline constexpr uint32_t kBySource = 2177;
inline constexpr uint32_t kClosing = 2186;
inline constexpr uint32_t kPollReply = 2187;
inline constexpr uint32_t kBatchReply = 2188;
inline constexpr uint32_t kCommand = 2189;
inline constexpr uint32_t kRegister = 2193;
inline constexpr uint32_t kStateReport = 2215;
}  // namespace msg

// The depot check: wParam asked for, and the low word of the answer.
inline constexpr uint64_t kDepotQuestion = 21845;
inline constexpr int64_t kDepotAnswer = 43690;
// lParam of the 49153 broadcast a driver sends.
inline constexpr int64_t kFindNexusMark = 4;
// Registration answers.
inline constexpr int64_t kAccepted = 0;
inline constexpr int64_t kInvalidId = 1;
inline constexpr int64_t kAlreadyRegistered = 2;

struct Settings {
    int workstation = 1;
    std::optional<int64_t> registerAnswer;
};

class Nexus {
  public:
    Nexus(kora::bus::Bus& bus, Settings settings, NameTable names);

    // Creates the window; 0 when the bus cannot.
    kora::bus::Hwnd open();
    kora::bus::Hwnd window() const { return window_; }

    // One line of standard input; false for quit.
    bool handleLine(std::string_view line);

  private:
    int64_t handleMessage(kora::bus::Message& m);
    int64_t announceTo(uint64_t requester);
    int64_t registerDriver(kora::bus::Hwnd driver, int64_t device);
    int64_t registrationAnswer(kora::bus::Hwnd driver, int64_t device);
    int64_t answerNameQuery(kora::bus::Message& m);
    int64_t printRevertive(kora::bus::Message& m);
    int64_t printNsReply(kora::bus::Message& m);
    int64_t forgetClosingWindow(kora::bus::Hwnd closing);

    bool sendLineAsText(std::string_view device, uint32_t message, std::string_view line);
    bool sendControl(std::string_view device, uint32_t message, uint64_t wParam, int64_t lParam);
    bool sendFilter(const std::vector<std::string_view>& words);
    bool sendBySource(const std::vector<std::string_view>& words);
    bool sendAny(const std::vector<std::string_view>& words);
    // The registered driver of a device named on an input line, or 0 (after
    // an error line).
    kora::bus::Hwnd driverFor(std::string_view deviceWord);
    void printResult(uint32_t message, int64_t result);
    void complain(std::string_view text);

    kora::bus::Bus& bus_;
    Settings settings_;
    NameTable names_;
    kora::bus::Hwnd window_ = 0;
    std::map<int64_t, kora::bus::Hwnd> drivers_;  // by device
};

}  // namespace kora::nexus

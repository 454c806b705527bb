// NEXUS as the drivers see it: the window that answers their look-ups and
// registrations, takes their reports and hands them the control system's
// commands typed on standard input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/message_numbers.h"
#include "platform/bus.h"
#include "tools/kora-nexus/names.h"
#include "tools/kora-nexus/prompt_view.h"

namespace kora::nexus {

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
    // view: how the events reach a person at the prompt; none, one line each.
    Nexus(kora::bus::Bus& bus, Settings settings, NameTable names, PromptView* view = nullptr);

    // Creates the window; 0 when the bus cannot.
    kora::Hwnd open();
    kora::Hwnd window() const { return window_; }

    // One line of standard input; false for quit.
    bool handleLine(std::string_view line);

  private:
    int64_t handleMessage(kora::bus::Message& m);
    int64_t announceTo(uint64_t requester);
    int64_t registerDriver(kora::Hwnd driver, int64_t device);
    int64_t registrationAnswer(kora::Hwnd driver, int64_t device);
    int64_t answerNameQuery(kora::bus::Message& m);
    int64_t printRevertive(kora::bus::Message& m);
    int64_t printNsReply(kora::bus::Message& m);
    int64_t forgetClosingWindow(kora::Hwnd closing);

    bool sendLineAsText(std::string_view device, uint32_t message, std::string_view line);
    bool sendControl(std::string_view device, uint32_t message, uint64_t wParam, int64_t lParam);
    bool sendFilter(const std::vector<std::string_view>& words);
    bool sendBySource(const std::vector<std::string_view>& words);
    bool sendAny(const std::vector<std::string_view>& words);
    // The registered driver of a device named on an input line, or 0 (after
    // an error line).
    kora::Hwnd driverFor(std::string_view deviceWord);
    void printResult(uint32_t message, int64_t result);
    // One event line on standard output.
    void say(const std::string& line);
    void complain(std::string_view text);

    kora::bus::Bus& bus_;
    Settings settings_;
    NameTable names_;
    kora::Hwnd window_ = 0;
    std::map<int64_t, kora::Hwnd> drivers_;  // by device
    PromptView* view_;
};

}  // namespace kora::nexus

// A partner application of the driver: an external driver, which takes the
// router over, or an external client, which watches the revertives. It shows
// everything the driver sends it and sends what is typed on standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_numbers.h"
#include "platform/bus.h"

namespace kora::partner {

enum class Role { kDriver, kClient };
// How a client registered, and so how the driver packs its messages to it.
enum class Link { kPlain, kDll, kWm };

// WM_COPYDATA packing: a text travels in a block of this size, a value as
// "%08lx" in a block of kValueBlock bytes.
inline constexpr std::size_t kTextBlock = 513;
inline constexpr std::size_t kValueBlock = 16;

struct Settings {
    int device = 0;
    Role role = Role::kClient;
    Link link = Link::kDll;
    kora::Hwnd driver = 0;
    int64_t answer = 1;      // to 2179, 2180 and 2181
    int64_t textAnswer = 1;  // to every message that brings a text
    uint32_t registerMessage = 0;
    int64_t registerLParam = 0;
};

// The registration message for a role and link.
uint32_t registrationMessage(Role role, Link link);
uint32_t deregistrationMessage(Role role, Link link);

class Partner {
  public:
    Partner(kora::bus::Bus& bus, Settings settings);

    // Creates the window; 0 when the bus cannot.
    kora::Hwnd open();
    // Sends the registration to the driver and prints its result.
    int64_t registerWithDriver();
    // One line of standard input; false for quit.
    bool handleLine(std::string_view line);

  private:
    struct CopyDataReply {
        bool arrived = false;
        int64_t result = 0;
    };

    int64_t handleMessage(kora::bus::Message& m);
    int64_t answerFor(uint32_t message, bool withText) const;
    int64_t handleCopyData(kora::bus::Message& m);
    void replyToCopyData(kora::Hwnd requester, const kora::bus::CopyDataStruct& request,
                         int64_t value, int64_t result);

    bool sendTwoNumbers(const std::vector<std::string_view>& words, uint32_t message);
    bool sendQuery(const std::vector<std::string_view>& words);
    bool sendDeregistration(const std::vector<std::string_view>& words);
    bool sendText(std::string_view line, const std::vector<std::string_view>& words);
    bool sendCopyValue(const std::vector<std::string_view>& words);
    bool sendAny(const std::vector<std::string_view>& words);
    int64_t sendCopyDataBlock(uint32_t message, uint64_t wParam, const void* block,
                              std::size_t size);
    void send(uint32_t message, uint64_t wParam, int64_t lParam);
    void printResult(uint32_t message, int64_t result);

    kora::bus::Bus& bus_;
    Settings settings_;
    kora::Hwnd window_ = 0;
    CopyDataReply reply_;
};

}  // namespace kora::partner

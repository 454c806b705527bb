#include "tools/kora-nexus/nexus.h"

#include <cstring>
#include <utility>

#include "common/format.h"
#include "tools/kora-nexus/peer_io.h"

namespace kora::nexus {

using kora::format;
using kora::Hwnd;
using kora::bus::Message;
using tools::emitLine;

namespace {

constexpr const char* kProgram = "kora-nexus";
// The name query's buffer starts with device, kind and number, 16 bits each.
constexpr std::size_t kNameQueryHeader = 6;

// Low byte first, e.g. bytes 0x34 0x12 give 0x1234.
uint16_t readLe16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Two-character words starting with R or X, e.g. "RC"; the whole typed line then goes to the
// driver as text.
bool isTextCommand(std::string_view word) {
    return word.size() == 2 && (word[0] == 'R' || word[0] == 'X');
}

}  // namespace

Nexus::Nexus(kora::bus::Bus& bus, Settings settings, NameTable names, PromptView* view)
    : bus_(bus), settings_(settings), names_(std::move(names)), view_(view) {}

void Nexus::say(const std::string& line) {
    if (view_ != nullptr)
        view_->event(line);
    else
        emitLine(line);
}

Hwnd Nexus::open() {
    // The handler captures this, so the Nexus must outlive the window.
    window_ = bus_.createWindow([this](Message& m) { return handleMessage(m); });
    return window_;
}

int64_t Nexus::handleMessage(Message& m) {
    switch (m.msg) {
        // Only the expected wParam gets the answer; any other value gets 0.
        case kMsgDepotCheck:
            return m.wParam == kDepotQuestion ? kDepotAnswer : 0;
        case kMsgFindNexus:
            // Without the mark the message goes on to the OTHER line below and returns 0.
            if (m.lParam == kFindNexusMark) return announceTo(m.wParam);
            break;
        case kMsgFindNexusFallback:
            return announceTo(m.wParam);
        case kMsgWorkstation:
            return settings_.workstation;
        case kMsgRegister:
            // wParam carries the driver's window and lParam its device number.
            return registerDriver(static_cast<Hwnd>(m.wParam), m.lParam);
        case kMsgNameQuery:
            return answerNameQuery(m);
        case kMsgPollReply:
        case kMsgBatchReply:
            return printRevertive(m);
        case kMsgNexusText:
            return printNsReply(m);
        case kMsgStateReport:
            say(format("STATE device=%lld mode=%llu", static_cast<long long>(m.lParam),
                       static_cast<unsigned long long>(m.wParam)));
            // The report is always printed and is also passed to the view when there is one.
            if (view_ != nullptr) view_->stateReport(m.lParam, m.wParam);
            return 1;
        case kMsgClosing:
            return forgetClosingWindow(static_cast<Hwnd>(m.wParam));
        default:
            break;
    }
    // For a message with a payload, lParam is printed as 0.
    say(format("OTHER %u w=%llu l=%lld", m.msg, static_cast<unsigned long long>(m.wParam),
               static_cast<long long>(m.hasPayload() ? 0 : m.lParam)));
    return 0;
}

// Answers a driver's search with a send, not a post: the driver's broadcast
// is itself a send and must see our window before it returns.
int64_t Nexus::announceTo(uint64_t requester) {
    auto target = static_cast<Hwnd>(requester);
    // Refuses 0, values above 32 bits, and windows for which ownsWindow holds.
    if (target == 0 || requester > UINT32_MAX || bus_.ownsWindow(target)) return 0;
    bus_.send(window_, target, kMsgNexusHere, window_, 0);
    return 1;
}

int64_t Nexus::registrationAnswer(Hwnd driver, int64_t device) {
    // A fixed answer from the settings overrides every check.
    if (settings_.registerAnswer) return *settings_.registerAnswer;
    // Devices outside 1..999 are invalid. A device counts as taken only by a different window that
    // still exists, so a vanished driver's entry can be replaced.
    if (device < 1 || device > 999) return kInvalidId;
    auto it = drivers_.find(device);
    if (it != drivers_.end() && it->second != driver && bus_.isWindow(it->second))
        return kAlreadyRegistered;
    return kAccepted;
}

int64_t Nexus::registerDriver(Hwnd driver, int64_t device) {
    int64_t answer = registrationAnswer(driver, device);
    if (answer == kAccepted) {
        // Acceptance replaces any earlier entry for the device.
        drivers_[device] = driver;
        say(format("REGISTERED device=%lld window=%08x", static_cast<long long>(device), driver));
    } else {
        say(format("REFUSED device=%lld window=%08x answer=%lld", static_cast<long long>(device),
                   driver, static_cast<long long>(answer)));
    }
    return answer;
}

// The name goes to the start of the buffer: the driver uses the buffer as
// the name text when the call returns.
int64_t Nexus::answerNameQuery(Message& m) {
    // No payload, or one shorter than the 6-byte header: answers 0 and writes nothing.
    if (!m.hasPayload() || m.payloadSize() < kNameQueryHeader) return 0;
    uint8_t* buffer = m.payload();
    auto name = names_.find(readLe16(buffer), readLe16(buffer + 2), readLe16(buffer + 4));
    if (!name) return 0;
    // The name overwrites the header, which was read first, and is cut to leave room for the NUL;
    // e.g. an 8-byte buffer and "Studio Alpha" give "Studio " and then a NUL.
    std::size_t length = std::min(name->size(), m.payloadSize() - 1);
    std::memcpy(buffer, name->data(), length);
    buffer[length] = 0;
    return 1;
}

int64_t Nexus::printRevertive(Message& m) {
    std::string text = m.hasPayload() ? tools::printableText(m.payload(), m.payloadSize()) : "";
    // The flags shown are the low 16 bits of wParam.
    const std::string line = format("REVERTIVE %u flags=0x%04x %s", m.msg,
                                    static_cast<unsigned>(m.wParam & 0xffff), text.c_str());
    // The view receives the formatted line, the bare text and the current time.
    if (view_ != nullptr)
        view_->revertive(line, text, steadyMs());
    else
        emitLine(line);
    return 1;
}

int64_t Nexus::printNsReply(Message& m) {
    std::string text = m.hasPayload() ? tools::printableText(m.payload(), m.payloadSize()) : "";
    say("NSREPLY " + text);
    return 1;
}

int64_t Nexus::forgetClosingWindow(Hwnd closing) {
    say(format("CLOSING window=%08x", closing));
    // Every entry pointing at the closing window goes, whatever device it registered.
    std::erase_if(drivers_, [closing](const auto& entry) { return entry.second == closing; });
    return 0;
}

// A blank line is ignored and a lone "quit" ends the loop; a line that is not understood gets an
// error line, but the loop continues.
bool Nexus::handleLine(std::string_view line) {
    auto words = tools::splitWords(line);
    if (words.empty()) return true;
    std::string_view command = words[0];
    if (command == "quit" && words.size() == 1) return false;
    bool understood = false;
    // Text commands and NS need a device word, and shutdown needs exactly one; the others check
    // their own word counts.
    if (isTextCommand(command) && words.size() >= 2)
        understood = sendLineAsText(words[1], kMsgClientCommand, line);
    else if (command == "NS" && words.size() >= 2)
        understood = sendLineAsText(words[1], kMsgNetworkStatus, line);
    else if (command == "shutdown" && words.size() == 2)
        understood = sendControl(words[1], kMsgClose, 0, 0);
    else if (command == "filter")
        understood = sendFilter(words);
    else if (command == "bysource")
        understood = sendBySource(words);
    else if (command == "send")
        understood = sendAny(words);
    if (!understood)
        complain("cannot use the line: " + tools::printableText(line.data(), line.size()));
    return true;
}

// False only for a device word that is not a number. For an unregistered device, driverFor has
// already printed an error, so the line counts as understood and gets no second complaint.
bool Nexus::sendLineAsText(std::string_view device, uint32_t message, std::string_view line) {
    if (!tools::parseNumber(device)) return false;
    Hwnd driver = driverFor(device);
    if (driver == 0) return true;
    // The view learns the device number before a client command is sent.
    if (view_ != nullptr && message == kMsgClientCommand)
        view_->beforeCommand(*tools::parseNumber(device));
    std::string text(line);  // with its terminating NUL as payload
    // The size is one more than the text, so the string's terminating NUL goes with it.
    int64_t result = bus_.sendBuffer(window_, driver, message, 0, text.data(), text.size() + 1);
    printResult(message, result);
    return true;
}

bool Nexus::sendControl(std::string_view device, uint32_t message, uint64_t wParam,
                        int64_t lParam) {
    if (!tools::parseNumber(device)) return false;
    Hwnd driver = driverFor(device);
    if (driver == 0) return true;
    printResult(message, bus_.send(window_, driver, message, wParam, lParam));
    return true;
}

bool Nexus::sendFilter(const std::vector<std::string_view>& words) {
    if (words.size() != 4) return false;
    auto type = tools::parseNumber(words[2]);
    auto source = tools::parseNumber(words[3]);
    // Type and source are each 0..65535 and are packed into lParam, e.g. type 2 with source 5
    // gives 0x20005.
    if (!type || !source || *type < 0 || *type > 0xffff || *source < 0 || *source > 0xffff)
        return false;
    return sendControl(words[1], kMsgSourceFilter, 0, (*type << 16) | *source);
}

bool Nexus::sendBySource(const std::vector<std::string_view>& words) {
    if (words.size() != 3) return false;
    auto device = tools::parseNumber(words[1]);
    auto selector = tools::parseNumber(words[2]);
    if (!device || !selector) return false;
    // The device number serves both as the target and as wParam; the selector goes as lParam.
    return sendControl(words[1], kMsgRevertivesBySource, static_cast<uint64_t>(*device), *selector);
}

bool Nexus::sendAny(const std::vector<std::string_view>& words) {
    if (words.size() != 5) return false;
    auto message = tools::parseNumber(words[2]);
    auto wParam = tools::parseNumber(words[3]);
    auto lParam = tools::parseNumber(words[4]);
    // The message number must fit in 32 bits; wParam is cast to unsigned, so -1 becomes all ones.
    if (!message || *message < 0 || *message > UINT32_MAX || !wParam || !lParam) return false;
    return sendControl(words[1], static_cast<uint32_t>(*message), static_cast<uint64_t>(*wParam),
                       *lParam);
}

Hwnd Nexus::driverFor(std::string_view deviceWord) {
    auto device = tools::parseNumber(deviceWord);
    // A word that is not a number never matches, so it takes the same error path as an
    // unregistered device.
    auto it = device ? drivers_.find(*device) : drivers_.end();
    if (it != drivers_.end()) return it->second;
    complain("no driver registered for device " + std::string(deviceWord));
    return 0;
}

void Nexus::printResult(uint32_t message, int64_t result) {
    say(format("RESULT msg=%u result=%lld", message, static_cast<long long>(result)));
}

void Nexus::complain(std::string_view text) {
    tools::emitError(kProgram, text);
}

}  // namespace kora::nexus

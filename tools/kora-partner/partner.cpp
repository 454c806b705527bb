/*
 * Plays one partner of a driver window on the bus, as a driver or as a client over one of its
 * links. open creates our window, whose messages land in handleMessage, and must come first
 * because every send names window_ as its sender. registerWithDriver then registers, and
 * handleLine turns each standard input line into a send whose result is printed as a RESULT line.
 * Incoming WM_COPYDATA requests are answered with one of our own, while a reply to ours is stored
 * in reply_, which sendCopyDataBlock clears before sending and reads after the send returns.
 */
#include "tools/kora-partner/partner.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "tools/kora-nexus/peer_io.h"

namespace kora::partner {

using kora::format;
using kora::Hwnd;
using kora::bus::CopyDataStruct;
using kora::bus::Message;
using tools::emitLine;

namespace {

constexpr const char* kProgram = "kora-partner";

uint64_t packDwData(uint32_t message, uint64_t wParam) {
    // Message in bits 16 to 31, wParam in bits 0 to 15, both cut to 16 bits: message 0x1234 with
    // wParam 0x10005 gives 0x12340005; handleCopyData unpacks it the same way.
    return (static_cast<uint64_t>(message & 0xffff) << 16) | (wParam & 0xffff);
}

// A value block: "%08lx" of the value's low 32 bits, NUL-padded.
std::vector<uint8_t> valueBlock(int64_t value) {
    std::vector<uint8_t> block(kValueBlock, 0);
    // Eight hex digits of the low 32 bits, e.g. -1 gives "ffffffff"; the rest of the block stays
    // zero.
    std::string text = format("%08lx", static_cast<unsigned long>(value & 0xffffffff));
    std::memcpy(block.data(), text.data(), text.size());
    return block;
}

// The value in a value block, read as a 32-bit window-message lParam.
int64_t readValueBlock(const CopyDataStruct& data) {
    const char* text = static_cast<const char*>(data.lpData);
    // strnlen keeps the scan within cbData even without a NUL; parsing stops at the first non-hex
    // character and leaves 0 when there is none.
    std::size_t length = strnlen(text, data.cbData);
    uint64_t value = 0;
    std::from_chars(text, text + length, value, 16);
    // Sign-extended from 32 bits, so "ffffffff" reads back as -1 and valueBlock(-1) round-trips.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A text block of the fixed size, whatever the size of what it is made from.
std::vector<uint8_t> textBlock(const void* data, std::size_t size) {
    std::vector<uint8_t> block(kTextBlock, 0);
    // At most kTextBlock - 1 bytes are copied, so the last byte is always NUL; longer input is
    // cut.
    std::memcpy(block.data(), data, std::min(size, kTextBlock - 1));
    return block;
}

}  // namespace

uint32_t registrationMessage(Role role, Link link) {
    if (role == Role::kDriver) return kMsgDriverRegister;
    switch (link) {
        case Link::kPlain:
            return kMsgClientRegister;
        case Link::kWm:
            return kMsgClientRegisterWm;
        case Link::kDll:
            return kMsgClientRegisterDll;
    }
    return kMsgClientRegister;
}

uint32_t deregistrationMessage(Role role, Link link) {
    if (role == Role::kDriver) return kMsgDriverDeregister;
    return link == Link::kWm ? kMsgClientDeregisterAlt : kMsgClientDeregister;
}

// bus is held by reference and must outlive the Partner.
Partner::Partner(kora::bus::Bus& bus, Settings settings) : bus_(bus), settings_(settings) {}

Hwnd Partner::open() {
    // The handler captures this, so the Partner must stay in place while the bus can call the
    // window.
    window_ = bus_.createWindow([this](Message& m) { return handleMessage(m); });
    return window_;
}

int64_t Partner::registerWithDriver() {
    // wParam is our own window, lParam the configured registration value.
    int64_t result = bus_.send(window_, settings_.driver, settings_.registerMessage, window_,
                               settings_.registerLParam);
    emitLine(format("REGISTER msg=%u result=%lld", settings_.registerMessage,
                    static_cast<long long>(result)));
    return result;
}

int64_t Partner::handleMessage(Message& m) {
    // Only a WM_COPYDATA with payload takes the copy-data path; one without payload is printed and
    // answered like any other message.
    if (m.msg == kora::kMsgCopyData && m.hasPayload()) return handleCopyData(m);
    auto wParam = static_cast<unsigned long long>(m.wParam);
    if (m.hasPayload()) {
        std::string text = tools::printableText(m.payload(), m.payloadSize());
        emitLine(format("MSG %u w=%llu l=text %s", m.msg, wParam, text.c_str()));
    } else {
        emitLine(format("MSG %u w=%llu l=%lld", m.msg, wParam, static_cast<long long>(m.lParam)));
    }
    return answerFor(m.msg, m.hasPayload());
}

// The three messages named here get the configured answer whether or not they carry text; any
// other gets textAnswer when it came with text and 0 otherwise.
int64_t Partner::answerFor(uint32_t message, bool withText) const {
    if (message == kMsgMayGoRxOnly || message == kMsgGoTxRx || message == kMsgHealthy)
        return settings_.answer;
    return withText ? settings_.textAnswer : 0;
}

// A WM_COPYDATA is either the reply to one we sent (code 2984), which is only
// kept, or a request, which is answered at once with a WM_COPYDATA of our own
// to the window that sent it, before its send returns.
int64_t Partner::handleCopyData(Message& m) {
    const CopyDataStruct& data = m.copyData;
    auto message = static_cast<uint32_t>((data.dwData >> 16) & 0xffff);
    auto wParam = static_cast<uint32_t>(data.dwData & 0xffff);
    std::string text = tools::printableText(data.lpData, data.cbData);
    emitLine(format("MSG 74 w=%llu msg=%u wparam=%u cb=%u %s",
                    static_cast<unsigned long long>(m.wParam), message, wParam, data.cbData,
                    text.c_str()));
    if (message == kMsgCopyDataReply) {
        // A reply is only stored for sendCopyDataBlock and never answered.
        reply_ = {true, wParam};
        return 1;
    }
    // A block of exactly kValueBlock bytes counts as a value; any other size as text, which
    // selects textAnswer.
    bool isValue = data.cbData == kValueBlock;
    int64_t value = isValue ? readValueBlock(data) : 0;
    int64_t result = answerFor(message, !isValue);
    // The wParam of a WM_COPYDATA carries the sender's window, which is where the answer goes.
    replyToCopyData(static_cast<Hwnd>(m.wParam), data, value, result);
    return 1;
}

void Partner::replyToCopyData(Hwnd requester, const CopyDataStruct& request, int64_t value,
                              int64_t result) {
    // Nothing is sent to window 0 or to a window of this bus, our own included.
    if (requester == 0 || bus_.ownsWindow(requester)) return;
    // Only the low 16 bits of result survive: 5 gives low word 5, -1 gives 0xffff.
    uint64_t dwData = packDwData(kMsgCopyDataReply, static_cast<uint64_t>(result));
    // A value request is answered with the value it carried, re-encoded; a text request with its
    // own text, cut to kTextBlock - 1 bytes.
    std::vector<uint8_t> block = request.cbData == kValueBlock
                                     ? valueBlock(value)
                                     : textBlock(request.lpData, request.cbData);
    bus_.sendCopyData(window_, requester, dwData, block.data(),
                      static_cast<uint32_t>(block.size()));
}

bool Partner::handleLine(std::string_view line) {
    auto words = tools::splitWords(line);
    if (words.empty()) return true;
    std::string_view command = words[0];
    // Only a bare "quit" ends the program; every other line, understood or not, keeps it running.
    if (command == "quit" && words.size() == 1) return false;
    bool understood = false;
    if (command == "register" && words.size() == 1) {
        registerWithDriver();
        understood = true;
    } else if (command == "deregister") {
        understood = sendDeregistration(words);
    } else if (command == "tally") {
        understood = sendTwoNumbers(words, kMsgDriverTally);
    } else if (command == "quiettally") {
        understood = sendTwoNumbers(words, kMsgDriverTallyQuiet);
    } else if (command == "query") {
        understood = sendQuery(words);
    } else if (command == "text") {
        understood = sendText(line, words);
    } else if (command == "copyvalue") {
        understood = sendCopyValue(words);
    } else if (command == "send") {
        understood = sendAny(words);
    }
    // An unusable line is reported with its bytes made printable and is otherwise ignored.
    if (!understood)
        tools::emitError(kProgram,
                         "cannot use the line: " + tools::printableText(line.data(), line.size()));
    return true;
}

bool Partner::sendDeregistration(const std::vector<std::string_view>& words) {
    if (words.size() != 1) return false;
    send(deregistrationMessage(settings_.role, settings_.link), window_, settings_.device);
    return true;
}

// "tally <destination> <source>": wParam destination, lParam source.
bool Partner::sendTwoNumbers(const std::vector<std::string_view>& words, uint32_t message) {
    if (words.size() != 3) return false;
    auto destination = tools::parseNumber(words[1]);
    auto source = tools::parseNumber(words[2]);
    // The destination must not be negative, since it goes out as the unsigned wParam; the source
    // may be.
    if (!destination || !source || *destination < 0) return false;
    send(message, static_cast<uint64_t>(*destination), *source);
    return true;
}

bool Partner::sendQuery(const std::vector<std::string_view>& words) {
    if (words.size() != 2) return false;
    auto destination = tools::parseNumber(words[1]);
    if (!destination || *destination < 0) return false;
    send(kMsgTallyQuery, static_cast<uint64_t>(*destination), 0);
    return true;
}

// "text <msg> <text>": the text with its NUL, packed the way our link
// packs texts: WM_COPYDATA for a WM client, else as the payload of a send.
bool Partner::sendText(std::string_view line, const std::vector<std::string_view>& words) {
    if (words.size() < 3) return false;
    auto message = tools::parseNumber(words[1]);
    // The message must fit 16 bits on either path, though only the copy-data path packs it.
    if (!message || *message < 0 || *message > 0xffff) return false;
    // The text runs from the third word to the end of the line, keeping inner and trailing blanks:
    // "text 9 a  b" sends "a  b"; the words are views into line, so the offset is valid.
    std::string text(line.substr(static_cast<std::size_t>(words[2].data() - line.data())));
    auto number = static_cast<uint32_t>(*message);
    int64_t result = 0;
    if (settings_.role == Role::kClient && settings_.link == Link::kWm) {
        // size + 1 takes in the NUL that c_str adds.
        std::vector<uint8_t> block = textBlock(text.c_str(), text.size() + 1);
        result = sendCopyDataBlock(number, 0, block.data(), block.size());
    } else {
        result =
            bus_.sendBuffer(window_, settings_.driver, number, 0, text.data(), text.size() + 1);
    }
    printResult(number, result);
    return true;
}

bool Partner::sendCopyValue(const std::vector<std::string_view>& words) {
    if (words.size() != 4) return false;
    auto message = tools::parseNumber(words[1]);
    auto wParam = tools::parseNumber(words[2]);
    auto value = tools::parseNumber(words[3]);
    // wParam and value may be any int64, but the block keeps only the value's low 32 bits and
    // dwData only wParam's low 16.
    if (!message || *message < 0 || *message > 0xffff || !wParam || !value) return false;
    std::vector<uint8_t> block = valueBlock(*value);
    auto number = static_cast<uint32_t>(*message);
    printResult(number, sendCopyDataBlock(number, static_cast<uint64_t>(*wParam), block.data(),
                                          block.size()));
    return true;
}

bool Partner::sendAny(const std::vector<std::string_view>& words) {
    if (words.size() != 4) return false;
    auto message = tools::parseNumber(words[1]);
    auto wParam = tools::parseNumber(words[2]);
    auto lParam = tools::parseNumber(words[3]);
    if (!message || *message < 0 || *message > UINT32_MAX || !wParam || !lParam) return false;
    // A negative wParam wraps in the cast: -1 goes out with all bits set.
    send(static_cast<uint32_t>(*message), static_cast<uint64_t>(*wParam), *lParam);
    return true;
}

// The driver answers during our send with a WM_COPYDATA of code 2984; its
// low word is the result. A 2984 of our own returns the send's own result.
int64_t Partner::sendCopyDataBlock(uint32_t message, uint64_t wParam, const void* block,
                                   std::size_t size) {
    // Cleared first so a reply left from an earlier send is not taken as this one's.
    reply_ = {};
    int64_t sent = bus_.sendCopyData(window_, settings_.driver, packDwData(message, wParam), block,
                                     static_cast<uint32_t>(size));
    if (message == kMsgCopyDataReply) return sent;
    // Without a reply during the send the result is 0.
    return reply_.arrived ? reply_.result : 0;
}

void Partner::send(uint32_t message, uint64_t wParam, int64_t lParam) {
    printResult(message, bus_.send(window_, settings_.driver, message, wParam, lParam));
}

void Partner::printResult(uint32_t message, int64_t result) {
    emitLine(format("RESULT msg=%u result=%lld", message, static_cast<long long>(result)));
}

}  // namespace kora::partner

/*
 * Parses the command line into Options. The first word must be the mode (decode, tcp or pty), or
 * --help alone. getopt_long then reads long options only from the remaining words, and takeOption
 * hands each one to the setting it fills: decode options, protocol Settings, or serial
 * LineSettings. After the options, parseOptions checks leftover arguments, requires a protocol and
 * checks what the chosen mode needs. usageText builds the help text once, with the protocol words
 * wrapped to width.
 */
#include "tools/kora-wiretap/options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "tools/routersim/tcp_line.h"

namespace wiretap {

namespace {

// Ids start at 1000 so that none clashes with the characters getopt_long returns for errors, such
// as '?'.
enum OptionId {
    kProtocol = 1000,
    kJson,
    kMinDest,
    kLevels,
    kQuartzLevels,
    kAddress,
    kNetworkType,
    kNetworkLevel,
    kLeitchLevel,
    kPort,
    kFromRouter,
    kListen,
    kRouter,
    kLink,
    kDevice,
    kSpeed,
    kDataBits,
    kParity,
    kStopBits,
    kHelp,
};

// Every entry has a null flag, so getopt_long returns the entry's id. The all-zero entry ends the
// table.
constexpr option kLongOptions[] = {
    {"protocol", required_argument, nullptr, kProtocol},
    {"json", no_argument, nullptr, kJson},
    {"min-dest", required_argument, nullptr, kMinDest},
    {"levels", required_argument, nullptr, kLevels},
    {"quartz-levels", required_argument, nullptr, kQuartzLevels},
    {"address", required_argument, nullptr, kAddress},
    {"network-type", required_argument, nullptr, kNetworkType},
    {"network-level", required_argument, nullptr, kNetworkLevel},
    {"leitch-level", required_argument, nullptr, kLeitchLevel},
    {"port", required_argument, nullptr, kPort},
    {"from-router", no_argument, nullptr, kFromRouter},
    {"listen", required_argument, nullptr, kListen},
    {"router", required_argument, nullptr, kRouter},
    {"link", required_argument, nullptr, kLink},
    {"device", required_argument, nullptr, kDevice},
    {"speed", required_argument, nullptr, kSpeed},
    {"data-bits", required_argument, nullptr, kDataBits},
    {"parity", required_argument, nullptr, kParity},
    {"stop-bits", required_argument, nullptr, kStopBits},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

template <typename Int>
bool parseInt(const char* name, const char* text, long low, long high, Int& value,
              std::string& error) {
    // The text is read in base 10. A leading '+', spaces or trailing characters fail: "9600x"
    // stops before the end, so last != end. A number too large for long fails through the errc
    // check.
    long number = 0;
    const char* end = text + std::strlen(text);
    const auto [last, problem] = std::from_chars(text, end, number);
    if (problem == std::errc{} && last == end && last != text && number >= low && number <= high) {
        // Range limits are inclusive, and the value is narrowed to Int only after the range check.
        value = static_cast<Int>(number);
        return true;
    }
    error = std::string("--") + name + " wants a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + text + "'";
    return false;
}

bool parseAddress(const char* name, const char* text, std::string& into, std::string& error) {
    std::string host;
    std::uint16_t port = 0;
    // The text is stored before the check; on failure the whole parse stops anyway. The parsed
    // host and port are only a check and are dropped.
    into = text;
    if (routersim::parseListenAddress(text, host, port)) return true;
    error = std::string("--") + name + " wants HOST:PORT or [IPv6]:PORT, not '" + text + "'";
    return false;
}

bool oneOf(const char* name, std::string_view text, std::string_view choices, std::string& error) {
    // Both sides are wrapped in spaces to match whole words. With "video audio", "audio" matches "
    // audio " but "aud" does not, and text holding a space, such as "video audio" itself, is
    // refused.
    if (!text.empty() && text.find(' ') == std::string_view::npos &&
        (" " + std::string(choices) + " ").find(" " + std::string(text) + " ") != std::string::npos)
        return true;
    error = std::string("--") + name + " wants one of " + std::string(choices);
    return false;
}

bool takeSetting(int id, const char* arg, Settings& s, std::string& error) {
    switch (id) {
        case kMinDest:
            return parseInt("min-dest", arg, 1, 4096, s.minDest, error);
        case kLevels:
            return parseInt("levels", arg, 0, 26, s.levels, error);
        case kQuartzLevels:
            s.quartzLevels = arg;
            // Only the count of letters is checked, from one to eight, not which letters they are.
            if (!s.quartzLevels.empty() && s.quartzLevels.size() <= 8) return true;
            error = "--quartz-levels wants one to eight level letters";
            return false;
        case kAddress:
            return parseInt("address", arg, 0, 255, s.address, error);
        case kNetworkType:
            // The flag is set before validation; an invalid word still fails the parse.
            s.networkAudio = std::strcmp(arg, "audio") == 0;
            return oneOf("network-type", arg, "video audio", error);
        case kNetworkLevel:
            return parseInt("network-level", arg, 0, 15, s.networkLevel, error);
        case kLeitchLevel:
            return parseInt("leitch-level", arg, 0, 4095, s.leitchLevel, error);
        default:
            error = "bad command line (try --help)";
            return false;
    }
}

bool takeLineSetting(int id, const char* arg, LineSettings& line, std::string& error) {
    switch (id) {
        case kSpeed:
            return parseInt("speed", arg, 50, 4000000, line.speed, error);
        case kDataBits:
            return parseInt("data-bits", arg, 5, 8, line.dataBits, error);
        case kParity:
            // The first character is stored before oneOf confirms the argument is exactly n, o or
            // e.
            line.parity = arg[0];
            return oneOf("parity", arg, "n o e", error);
        case kStopBits:
            return parseInt("stop-bits", arg, 1, 2, line.stopBits, error);
        default:
            error = "bad command line (try --help)";
            return false;
    }
}

bool takeOption(int id, const char* arg, Options& options, std::string& error) {
    switch (id) {
        case kProtocol:
            // An unknown word leaves the protocol null, which both sets the error and fails.
            options.decode.protocol = findProtocol(arg);
            if (options.decode.protocol == nullptr)
                error = std::string("unknown protocol '") + arg + "'";
            return options.decode.protocol != nullptr;
        case kJson:
            options.json = true;
            return true;
        case kPort:
            // Ports 1 to 8 only; the default 0, every slot, cannot be given explicitly.
            return parseInt("port", arg, 1, 8, options.decode.port, error);
        case kFromRouter:
            options.decode.plainDirection = Direction::kFromRouter;
            return true;
        case kListen:
            return parseAddress("listen", arg, options.listen, error);
        case kRouter:
            return parseAddress("router", arg, options.router, error);
        case kLink:
            options.link = arg;
            return true;
        case kDevice:
            options.device = arg;
            return true;
        case kSpeed:
        case kDataBits:
        case kParity:
        case kStopBits:
            return takeLineSetting(id, arg, options.line, error);
        case kHelp:
            options.help = true;
            return true;
        default:
            // The remaining ids, and the '?' that getopt_long returns for an unknown option or a
            // missing argument, go to takeSetting, whose default reports a bad command line.
            return takeSetting(id, arg, options.decode.settings, error);
    }
}

bool parseMode(const char* word, Mode& mode) {
    // The mode word must match one of the three names exactly.
    for (auto [name, value] : {std::pair{"decode", Mode::kDecode}, std::pair{"tcp", Mode::kTcp},
                               std::pair{"pty", Mode::kPty}}) {
        if (std::strcmp(word, name) == 0) {
            mode = value;
            return true;
        }
    }
    return false;
}

// What each mode needs besides the protocol.
bool checkMode(const Options& options, std::string& error) {
    if (options.mode == Mode::kTcp && (options.listen.empty() || options.router.empty())) {
        error = "tcp wants --listen HOST:PORT and --router HOST:PORT";
        return false;
    }
    if (options.mode == Mode::kPty && (options.link.empty() || options.device.empty())) {
        error = "pty wants --link PATH and --device DEV";
        return false;
    }
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    // --help is accepted as the first word, with no mode.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        options.help = true;
        return true;
    }
    if (argc < 2 || !parseMode(argv[1], options.mode)) {
        error = "the first word is the mode: decode, tcp or pty";
        return false;
    }
    // getopt_long sees argv + 1, so the mode word stands as the program name and scanning starts
    // at the word after it. Setting optind to 1 starts that scan from the beginning.
    optind = 1;
    // getopt_long prints nothing itself; its errors arrive as '?' and are reported through
    // takeOption.
    opterr = 0;
    int id = 0;
    // GNU getopt_long moves non-option words to the end, so leftovers follow optind. For example,
    // "decode --protocol X f" leaves optind 3 in the shifted array and one leftover, f.
    while ((id = getopt_long(argc - 1, argv + 1, "", kLongOptions, nullptr)) != -1) {
        if (!takeOption(id, optarg, options, error)) return false;
    }
    // --help skips the leftover, protocol and mode checks.
    if (options.help) return true;
    const int rest = argc - 1 - optind;
    // Only decode takes a file, and only one; the error at 1031 names the last word given.
    if (options.mode == Mode::kDecode && rest == 1) options.file = argv[1 + optind];
    if (rest > (options.mode == Mode::kDecode ? 1 : 0)) {
        error = std::string("unexpected argument '") + argv[argc - 1] + "'";
        return false;
    }
    // The protocol is checked after the leftovers, so an extra word is reported first.
    if (options.decode.protocol == nullptr) {
        error = "--protocol is required (a profile word such as TVHRCP or PROBEL)";
        return false;
    }
    return checkMode(options, error);
}

// The protocol words, wrapped to the width of the usage text.
static std::string protocolLines() {
    // Each line starts with one space, and each word adds a space before it, so words sit two
    // spaces in. A line of 75 characters with a 3-letter word next gives 75 + 1 + 3 = 79 > 78, so
    // the line wraps.
    constexpr std::size_t kWidth = 78;
    std::string lines, line = " ";
    for (const ProtocolInfo& info : protocols()) {
        if (line.size() + 1 + info.word.size() > kWidth) {
            lines += line + "\n";
            line = " ";
        }
        line += " " + std::string(info.word);
    }
    return lines + line + "\n";
}

const char* usageText() {
    // A static built on the first call, so the returned pointer stays valid for the rest of the
    // program.
    static const std::string text =
        "usage: kora-wiretap decode --protocol WORD [--port N] [--from-router] [FILE]\n"
        "       kora-wiretap tcp --listen HOST:PORT --router HOST:PORT --protocol WORD\n"
        "       kora-wiretap pty --link PATH --device DEV --protocol WORD\n"
        "                    [--speed N] [--data-bits N] [--parity n|o|e] [--stop-bits N]\n"
        "options of every mode:\n"
        "  --json  --min-dest N  --levels N  --quartz-levels TEXT  --address N\n"
        "  --network-type video|audio  --network-level N  --leitch-level N\n"
        "protocols (the profile's words; NTP is TVHRCP):\n" +
        protocolLines();
    return text.c_str();
}

}  // namespace wiretap

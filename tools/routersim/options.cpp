/*
 * Turns the command line into an Options, taking long options only through getopt_long. takeOption
 * handles each option alone and checks it against its own range. parseOptions then checks the line
 * as a whole: no stray arguments, a protocol given, --link and --listen not both given, and sizes
 * within the chosen protocol's limits. --help skips those whole-line checks. usageText builds the
 * help text once, with the protocol names taken from the protocol list.
 */
#include "tools/routersim/options.h"

#include "tools/routersim/control.h"
#include "tools/routersim/router_protocol.h"
#include "tools/routersim/tcp_line.h"

#include <getopt.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace routersim {

namespace {

// Highest destination number the driver's tables hold.
constexpr int kMaxDestNumber = 4096;

// Ids start at 1000 so none can equal a character getopt_long returns for a short option, or the
// '?' it returns for a bad one, which then reaches the default case of takeOption.
enum OptionId {
    kProtocol = 1000,
    kDests,
    kSources,
    kMinDest,
    kLevels,
    kInitialSource,
    kLink,
    kListen,
    kFifo,
    kSocket,
    kSeed,
    kFlood,
    kSilent,
    kPushReplies,
    kHelp,
};

// Every flag pointer is null, so getopt_long returns the entry's id itself. The all-zero last
// entry is how getopt_long finds the end of the table.
constexpr option kLongOptions[] = {
    {"protocol", required_argument, nullptr, kProtocol},
    {"dests", required_argument, nullptr, kDests},
    {"sources", required_argument, nullptr, kSources},
    {"min-dest", required_argument, nullptr, kMinDest},
    {"levels", required_argument, nullptr, kLevels},
    {"initial-source", required_argument, nullptr, kInitialSource},
    {"link", required_argument, nullptr, kLink},
    {"listen", required_argument, nullptr, kListen},
    {"fifo", required_argument, nullptr, kFifo},
    {"socket", required_argument, nullptr, kSocket},
    {"seed", required_argument, nullptr, kSeed},
    {"flood", required_argument, nullptr, kFlood},
    {"silent", no_argument, nullptr, kSilent},
    {"push-replies", no_argument, nullptr, kPushReplies},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// On failure the message names the option and its range, for example "--levels wants a number from
// 1 to 26, not '30'".
bool parseInt(const char* name, const char* text, long low, long high, long& value,
              std::string& error) {
    if (parseNumber(text, low, high, value)) return true;
    error = std::string("--") + name + " wants a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + text + "'";
    return false;
}

// Parses into a long, then narrows. Every call with an int target passes a high of at most 4096,
// so the cast keeps the value.
bool parseInt(const char* name, const char* text, long low, long high, int& value,
              std::string& error) {
    long wide = 0;
    if (!parseInt(name, text, low, high, wide, error)) return false;
    value = static_cast<int>(wide);
    return true;
}

// Runs only after every option is taken, because these limits depend on the protocol and on
// several options together. For example, --min-dest 4000 with --dests 100 reaches destination
// 4099, past 4096, and fails.
bool checkSizes(const Options& options, std::string& error) {
    const ProtocolInfo& info = *options.protocol;
    auto fail = [&](const std::string& text) {
        error = text;
        return false;
    };
    const std::string name(info.name);
    if (options.dests > info.maxDests) {
        return fail(name + " carries at most " + std::to_string(info.maxDests) + " destinations");
    }
    if (options.sources > info.maxSources) {
        return fail(name + " carries at most " + std::to_string(info.maxSources) + " sources");
    }
    if (options.levels > info.maxLevels) {
        return fail(name + " has at most " + std::to_string(info.maxLevels) + " level(s)");
    }
    if (options.minDest + options.dests - 1 > kMaxDestNumber) {
        return fail("--min-dest plus --dests goes beyond destination " +
                    std::to_string(kMaxDestNumber));
    }
    if (options.initialSource > options.sources) {
        return fail("--initial-source is above --sources");
    }
    return true;
}

// Returns false only with error set. getopt's '?', for an unknown option or a missing argument,
// lands in default.
bool takeOption(int id, const char* arg, Options& options, std::string& error) {
    switch (id) {
        case kProtocol:
            options.protocol = findProtocol(arg);
            if (options.protocol == nullptr) error = std::string("unknown protocol '") + arg + "'";
            return options.protocol != nullptr;
        case kDests:
            return parseInt("dests", arg, 1, kMaxDestNumber, options.dests, error);
        case kSources:
            return parseInt("sources", arg, 1, kMaxDestNumber, options.sources, error);
        case kMinDest:
            return parseInt("min-dest", arg, 1, kMaxDestNumber, options.minDest, error);
        case kLevels:
            return parseInt("levels", arg, 1, 26, options.levels, error);
        case kInitialSource:
            return parseInt("initial-source", arg, 1, kMaxDestNumber, options.initialSource, error);
        case kLink:
            options.link = arg;
            return true;
        case kListen: {
            std::string host;
            std::uint16_t port = 0;
            // The text is stored even when it fails to parse. The whole parse then fails, so the
            // value is never used. host and port are parsed only to check the address.
            options.listen = arg;
            if (parseListenAddress(arg, host, port)) return true;
            error = std::string("--listen wants HOST:PORT or [IPv6]:PORT, not '") + arg + "'";
            return false;
        }
        case kFifo:
            options.fifo = arg;
            return true;
        case kSocket:
            options.socket = arg;
            return true;
        case kSeed: {
            long seed = 0;
            if (!parseInt("seed", arg, 0, UINT_MAX, seed, error)) return false;
            // Stored into the optional, so an explicit --seed 0 is told apart from no --seed at
            // all.
            options.seed = static_cast<unsigned>(seed);
            return true;
        }
        case kFlood:
            return parseInt("flood", arg, 0, kMaxFlood, options.flood, error);
        case kSilent:
            options.silent = true;
            return true;
        case kPushReplies:
            options.pushReplies = true;
            return true;
        case kHelp:
            options.help = true;
            return true;
        default:
            error = "bad command line (try --help)";
            return false;
    }
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    // Resetting optind makes a repeated call start again at argv[1]. opterr = 0 stops getopt
    // printing its own messages, so every error comes back through error.
    optind = 1;
    opterr = 0;
    int id = 0;
    // The empty short-option string means any short option comes back as '?'.
    while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
        if (!takeOption(id, optarg, options, error)) return false;
    }
    // Returning here lets --help work without --protocol or with sizes that would fail the later
    // checks.
    if (options.help) return true;
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    if (options.protocol == nullptr) {
        error = "--protocol is required (tvhrcp or probel)";
        return false;
    }
    if (!options.link.empty() && !options.listen.empty()) {
        error = "--link and --listen exclude each other";
        return false;
    }
    return checkSizes(options, error);
}

// The protocol names, wrapped to the width of the usage text.
static std::string protocolLines() {
    // Each output line begins with two spaces: the initial one plus the one added before each
    // name. A name moves to a new line when adding it and its space would pass 78 characters.
    constexpr size_t kWidth = 78;
    std::string lines, line = " ";
    for (const ProtocolInfo& info : protocols()) {
        if (line.size() + 1 + info.name.size() > kWidth) {
            lines += line + "\n";
            line = " ";
        }
        line += " " + std::string(info.name);
    }
    return lines + line + "\n";
}

const char* usageText() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid after usageText returns.
    static const std::string text =
        "usage: kora-routersim --protocol NAME [--dests N] [--sources N]\n"
        "         [--min-dest N] [--levels N] [--initial-source N]\n"
        "         [--link PATH | --listen HOST:PORT]\n"
        "         [--fifo PATH] [--socket PATH] [--seed N] [--flood N] [--silent]\n"
        "         [--push-replies]\n"
        "protocols (NAME; the router side of the driver's profile word of that name):\n" +
        protocolLines() +
        "control lines (stdin, FIFO, socket):\n"
        "  set <dest> <src> [<level>] | silent on|off | noise <count> [bytes|frames]\n"
        "  flood <count> | dump [<dest>] | help | quit\n";
    return text.c_str();
}

}  // namespace routersim

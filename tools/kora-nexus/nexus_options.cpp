/*
 * Turns the kora-nexus command line into an Options value, one argument at a time from argv[1] on,
 * and supplies the help text. Plain flags set booleans. The four file and folder options are found
 * through a table that names each one's Options member. The two numeric options are read with
 * tools::parseNumber. Each value option takes "--name value" or "--name=value", and the first
 * argument that cannot be used stops parsing with a one-line reason in error, leaving whatever was
 * already set in options.
 */
#include "tools/kora-nexus/nexus_options.h"

#include <string_view>

#include "tools/kora-nexus/peer_io.h"

namespace kora::nexus {

namespace {

// Takes the value of an option given as "--name value" or "--name=value".
bool takeValue(int argc, char** argv, int& i, std::string_view name, std::string& value) {
    // On the separate form i is advanced past the value, so the caller's loop resumes after it;
    // the next argument is taken as it stands, even when it begins with "--", so "--desktop
    // --stay" makes the desktop "--stay".
    std::string_view arg = argv[i];
    if (arg == name) {
        // "--name" as the last argument has no value: false, and i stays put.
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
    }
    // The "=" form keeps everything after the first "=", so "--names=a=b" yields "a=b" and
    // "--names=" yields an empty value.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        value = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return false;
}

// True for the bare name or the name followed directly by "="; "--desktopx" does not match
// "--desktop", so it falls through to the unknown-argument error.
bool isOption(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

// The options whose value is a file or folder.
struct PathOption {
    std::string_view name;
    const char* what;
    // Pointer to the Options member the value is stored in, applied with .* in parseOptions.
    std::string Options::*field;
};
// A new path option needs only an entry here: parseOptions matches it, rejects an empty value with
// "<name> wants a <what>" and stores the value through field.
constexpr PathOption kPathOptions[] = {
    {"--desktop", "directory", &Options::desktop},
    {"--names", "file", &Options::namesFile},
    {"--banner", "file", &Options::bannerFile},
    {"--driver-log", "file", &Options::driverLog},
};

// Linear search in table order; null when arg names none of the path options.
const PathOption* pathOption(std::string_view arg) {
    for (const PathOption& option : kPathOptions)
        if (isOption(arg, option.name)) return &option;
    return nullptr;
}

}  // namespace

// A repeated option overwrites the earlier value, and fields no argument names keep what the
// caller put in options.
bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string value;
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--stay") {
            options.stay = true;
        } else if (arg == "--sum-up") {
            options.sumUp = true;
        } else if (arg == "--explain") {
            options.explain = true;
        } else if (const PathOption* path = pathOption(arg)) {
            // A missing value and an empty one ("--banner=") give the same error, e.g. "--banner
            // wants a file".
            if (!takeValue(argc, argv, i, path->name, value) || value.empty()) {
                error = std::string(path->name) + " wants a " + path->what;
                return false;
            }
            options.*(path->field) = value;
        } else if (isOption(arg, "--workstation")) {
            // A missing value skips parseNumber and becomes nullopt, so it gets the same message
            // as a non-number such as "--workstation=abc".
            auto number = takeValue(argc, argv, i, "--workstation", value)
                              ? tools::parseNumber(value)
                              : std::nullopt;
            // Bounds are inclusive: "0x3e8" (1000) is accepted, "-1" and "1001" are not; the check
            // also keeps the value within int before the cast below.
            if (!number || *number < 0 || *number > 1000) {
                error = "--workstation wants a number from 0 to 1000";
                return false;
            }
            options.workstation = static_cast<int>(*number);
        } else if (isOption(arg, "--register-answer")) {
            auto number = takeValue(argc, argv, i, "--register-answer", value)
                              ? tools::parseNumber(value)
                              : std::nullopt;
            if (!number) {
                error = "--register-answer wants a number";
                return false;
            }
            // No range check here: any value parseNumber yields, negative ones included, is stored
            // as the forced answer.
            options.registerAnswer = *number;
        } else {
            // Positional arguments land here too, since every accepted argument begins with an
            // option name.
            error = "unknown argument " + std::string(arg);
            return false;
        }
    }
    return true;
}

const char* usageText() {
    // A static raw string literal, so the returned pointer stays valid for the whole run; the
    // parser does not read it, so its option list and defaults have to be kept in step with
    // parseOptions and Options by hand.
    return R"(usage: kora-nexus [--desktop DIR] [--workstation N] [--register-answer N]
                  [--names FILE] [--stay]
                  [--sum-up] [--explain] [--banner FILE] [--driver-log FILE]

Stands in for NEXUS on the desktop message bus: writes <desktop>/nexus.hwnd,
answers the drivers' look-ups and registrations, prints what they report and
passes the lines typed on standard input to them.

  --desktop DIR          desktop directory (default: $KORA_DESKTOP, else
                         $XDG_RUNTIME_DIR/kora, else /tmp/kora-<uid>)
  --workstation N        local workstation number answered to 2119 (default 1)
  --register-answer N    answer every registration 2193 with N; 0 registers
                         (default: 1 for a device outside 1..999, 2 when a live
                         other window holds the device, else 0)
  --names FILE           names for the name query 2164, one per line:
                         "<device> <kind> <number> <name>", kind 0 source,
                         1 destination; blank lines and lines starting with #
                         are skipped
  --stay                 keep running when standard input ends (standard
                         error then says "standard input ended, still running")

For a person at the prompt:
  --sum-up               revertives that come together (a driver's start-up
                         tallies) as one line with the last source of each
                         destination: REVERTIVES device 5, n tallies, the last
                         of each destination (destination=source): 1-3=5 4=7
  --explain              a command to a driver whose last state report said
                         RxOnly is preceded by a NOTE line on what that means
  --banner FILE          the file's text, shown once the first start-up tallies
                         are in (at the latest 15 s after the start)
  --driver-log FILE      the lines a driver writes to FILE (its standard error)
                         as they come, as DRIVER <line>: among them why it
                         drops or ignores a command

Answers: 49552 with wParam 21845 -> 43690 (other wParam -> 0); broadcasts
49153 with lParam 4 and 2031 -> a send of 2032 to the window in wParam with
our window in wParam, made before the broadcast returns; 2119 -> workstation;
2164 -> the name written, NUL-terminated, at the start of the 256-byte buffer
(over the three 16-bit values device, kind, number), result 1; an unknown name
leaves the buffer as it was, result 0. A driver asks whether NEXUS answers with
0 (WM_NULL), shown as OTHER 0.

Standard output, one line per event:
  READY window=%08x desktop=<dir>
  REGISTERED device=%d window=%08x            registration 2193 accepted
  REFUSED device=%d window=%08x answer=%d      registration 2193 refused
  REVERTIVE <2187|2188> flags=0x%04x <text>
  NSREPLY <text>                              2123
  STATE device=%d mode=%d                     2215
  CLOSING window=%08x                         2186 (the window's devices are
                                              forgotten)
  OTHER <msg> w=<wParam> l=<lParam>           any other message
  RESULT msg=%u result=%d                     after each message sent for a
                                              standard input line
Texts are printed up to their NUL; control characters, bytes above 126 and
backslashes appear as \xNN.

Standard input, one line each, to the driver registered for the device:
  R?/X? <device> ...         the line as text message 2189 (sent with the text
                             and its NUL as payload), e.g. RC 5 1 2 ',---' 1
  NS <device> <ws> 'TXRX=n' a b c
                             the line as text message 2120
  shutdown <device>          2175 (wParam 0, lParam 0)
  filter <device> <type> <source>
                             2174, lParam = type << 16 | source (0..65535 each)
  bysource <device> <selector>
                             2177, wParam = device, lParam = selector
  send <device> <msg> <wParam> <lParam>
                             any message without payload
  quit                       end
Numbers may be decimal or 0x-hex. A bad line, or one for a device without a
registered driver, gives a line on standard error and is otherwise ignored.
The program ends on quit, SIGINT, SIGTERM, SIGHUP, or at the end of standard
input unless --stay is given; it then removes nexus.hwnd if it still names it.
)";
}

}  // namespace kora::nexus

/*
 * Turns kora-partner's command line into an Options record and supplies its usage text.
 * parseOptions walks argv from index 1. --help, -h and --stay are bare flags. Every other argument
 * goes through splitOption, which takes the value after '=' or from the next argument, and then
 * through setOption, which matches the name and checks the value before storing it. The first
 * failure stops parsing with a message in error, and options set before it stay set.
 */
#include "tools/kora-partner/partner_options.h"

#include <string_view>

#include "tools/kora-nexus/peer_io.h"

namespace kora::partner {

namespace {

// Splits "--name=value" or takes the value of "--name value" from the next
// argument; false when an option that needs a value has none.
bool splitOption(int argc, char** argv, int& i, std::string& name, std::string& value) {
    // Only the first '=' splits, so "--desktop=a=b" gives the value "a=b".
    std::string_view arg = argv[i];
    std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        return true;
    }
    // Without '=' the next argument is always taken as the value, even when it starts with "--".
    // For example, "--role --stay" sets name "--role" and value "--stay", which setRole then
    // refuses.
    name = arg;
    if (i + 1 >= argc) return false;
    // Advances the caller's index so that the loop in parseOptions skips the consumed value.
    value = argv[++i];
    return true;
}

bool setRole(const std::string& value, Options& options) {
    if (value == "driver")
        options.role = Role::kDriver;
    else if (value == "client")
        options.role = Role::kClient;
    else
        return false;
    return true;
}

bool setLink(const std::string& value, Options& options) {
    if (value == "dll")
        options.link = Link::kDll;
    else if (value == "wm")
        options.link = Link::kWm;
    else if (value == "plain")
        options.link = Link::kPlain;
    else
        return false;
    return true;
}

bool setNumber(const std::string& value, std::optional<int64_t>& target) {
    // Stores the parse result even when it is empty, so a failed parse leaves the optional empty
    // rather than keeping an earlier value.
    target = tools::parseNumber(value);
    return target.has_value();
}

bool setNumber(const std::string& value, int64_t& target) {
    auto number = tools::parseNumber(value);
    // Unlike the optional overload, a failed parse leaves the previous value or default untouched.
    if (number) target = *number;
    return number.has_value();
}

// Sets one option; false (with known set) for a bad value or unknown name.
bool setOption(const std::string& name, const std::string& value, Options& options, bool& known) {
    // known starts true, so a name that matches but has a bad value is reported as a bad value,
    // not as an unknown argument.
    known = true;
    std::optional<int64_t> device;
    if (name == "--desktop") {
        options.desktop = value;
        return !value.empty();
    }
    if (name == "--device") {
        // The range check keeps 0 out, so options.device == 0 after the loop can only mean that
        // --device was never given. For example, "--device 1000" parses but fails here and is
        // reported as a bad value.
        bool ok = setNumber(value, device) && *device >= 1 && *device <= 999;
        if (ok) options.device = static_cast<int>(*device);
        return ok;
    }
    if (name == "--role") return setRole(value, options);
    if (name == "--link") return setLink(value, options);
    if (name == "--driver") {
        options.driver = value;
        return !value.empty();
    }
    if (name == "--answer") return setNumber(value, options.answer);
    if (name == "--text-answer") return setNumber(value, options.textAnswer);
    if (name == "--register-msg")
        return setNumber(value, options.registerMessage) && *options.registerMessage >= 0 &&
               *options.registerMessage <= UINT32_MAX;
    if (name == "--register-lparam") return setNumber(value, options.registerLParam);
    // Only reached when no name matched, for example "--stay=1", which skips the bare-flag test in
    // parseOptions and arrives here named "--stay".
    known = false;
    return false;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Bare flags are tested on the whole argument before splitting, so they never consume the
        // argument that follows them.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--stay") {
            options.stay = true;
            continue;
        }
        std::string name;
        std::string value;
        bool known = true;
        if (!splitOption(argc, argv, i, name, value) || !setOption(name, value, options, known)) {
            // known tells the two failures apart: a missing value, or a bad value for a matched
            // name, gives "bad or missing value for", while an unmatched name gives "unknown
            // argument".
            error = (known ? "bad or missing value for " : "unknown argument ") + name;
            return false;
        }
    }
    // With --help, a missing device is allowed.
    if (options.device == 0 && !options.help) {
        error = "--device N (1 to 999) is needed";
        return false;
    }
    return true;
}

// The defaults stated here (client role, dll link, answers of 1) match the initialisers in
// Options, and the device range matches the check in setOption.
const char* usageText() {
    return R"(usage: kora-partner --device N [--role driver|client] [--link dll|wm|plain]
                    [--desktop DIR] [--driver HWND] [--answer N]
                    [--text-answer N] [--register-msg N] [--register-lparam N]
                    [--stay]

Acts as the external driver or the external client of the driver of device N
on the desktop message bus: registers with it, prints what it sends and sends
what is typed on standard input.

  --device N            device number, 1 to 999
  --role driver|client  external driver or external client (default client)
  --link dll|wm|plain   a client's link: registers with 49264 (dll, default),
                        49164 (wm: texts go packed in WM_COPYDATA) or 2774
                        (plain); a driver registers with 2734
  --desktop DIR         desktop directory (default: $KORA_DESKTOP, else
                        $XDG_RUNTIME_DIR/kora, else /tmp/kora-<uid>)
  --driver HWND         the driver's window in hex (default: the window in
                        <desktop>/vxr_%03d.hwnd)
  --answer N            answer to 2179, 2180 and 2181 (default 1)
  --text-answer N       answer to every message that brings a text, such as
                        2740, 2121 and 2776 (default 1); other messages get 0
  --register-msg N      registration message instead of the one above (e.g.
                        49155 for a driver)
  --register-lparam N   registration lParam instead of the device number
  --stay                keep running when standard input ends (standard
                        error then says "standard input ended, still running")

Registration: <msg> with wParam = our window, lParam = device.

Standard output, one line per event:
  REGISTER msg=%u result=%d          the registration's result
  READY window=%08x driver=%08x
  MSG <msg> w=<wParam> l=<lParam>    a message without payload
  MSG <msg> w=<wParam> l=text <text> a message with a text payload
  MSG 74 w=<sender> msg=<m> wparam=<w> cb=<cbData> <text>
                                     a WM_COPYDATA; m and w from dwData; a
                                     request (m not 2984) is answered at once
                                     with a WM_COPYDATA of code 2984 to the
                                     sender: dwData = 2984 << 16 | the answer's
                                     low 16 bits, and for cbData 16 the
                                     request's value as "%08lx" in 16 bytes,
                                     else its text in 513 bytes
  RESULT msg=%u result=%d            after each message sent for an input line
Numbers are decimal; texts are printed up to their NUL, control characters,
bytes above 126 and backslashes as \xNN.

Standard input, one line each:
  register                   the registration again
  deregister                 2735 (driver), 49165 (wm client) or 2775 (other
                             clients); wParam = our window, lParam = device
  tally <dest> <src>         2736, wParam = dest, lParam = src
  quiettally <dest> <src>    2745, the same
  query <dest>               2737, wParam = dest
  text <msg> <text>          the text with its NUL: in WM_COPYDATA (dwData =
                             msg << 16, 513 bytes) for a wm client, else as
                             the payload of a send; the result is the 2984
                             reply's low word for WM_COPYDATA
  copyvalue <msg> <w> <v>    WM_COPYDATA value packing: dwData = msg << 16 |
                             w, v as "%08lx" in 16 bytes
  send <msg> <wParam> <lParam>
                             any message without payload
  quit                       end
Numbers may be decimal or 0x-hex. A bad line gives a line on standard error
and is otherwise ignored. The program ends on quit, SIGINT, SIGTERM, SIGHUP,
or at the end of standard input unless --stay is given.
)";
}

}  // namespace kora::partner

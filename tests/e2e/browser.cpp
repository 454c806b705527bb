/*
 * Runs headless Chromium over its remote-debugging pipe for the web-page tests. The constructor
 * spawns the browser with commands going in on fd 3 and replies coming out on fd 4. It then
 * creates a page target and attaches to it in flattened mode, keeping the session id. Every later
 * action goes through call: it writes one NUL-terminated JSON command with a rising id, then reads
 * through readMessage until the reply with that id arrives. Page commands carry the session id,
 * while target and close commands do not. problem_ explains a failed start. The destructor closes
 * the browser, reaps it and removes its profile.
 */
#include "tests/e2e/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so that Chromium inherits the test's environment.
extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Each recognised character adds 6 bits, and a byte is emitted whenever 8 or more are pending.
// After two characters there are 12 bits: one byte is taken from the top 8 and 4 bits carry over.
// Padding '=' and line breaks are skipped.
std::string base64Decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int d = -1;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        if (c >= '0' && c <= '9') d = c - '0' + 52;
        if (c == '+') d = 62;
        if (c == '/') d = 63;
        if (d < 0) continue;
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Walks nested object keys and returns nullptr if any level is not an object or lacks the key.
// Callers treat nullptr as an absent reply field.
const Json* path(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = &v;
    for (const char* key : keys) {
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
    }
    return at;
}

// Produces an escaped JSON string literal, so text can be spliced into the hand-built JSON
// commands.
std::string jsonQuoted(const std::string& text) {
    return Json(text).dump();
}

}  // namespace

Browser::Browser() {
    const char* configured = std::getenv("KORA_CHROMIUM");
    const std::string program = configured ? configured : "/usr/bin/chromium";
    // When the program is not executable, pid_ stays -1, so started() is false and the destructor
    // only has fds and the profile to clean up.
    if (::access(program.c_str(), X_OK) != 0) {
        problem_ = program + " is not there (tools/setup.sh installs Debian's chromium)";
        return;
    }
    // mkdtemp fills in the XXXXXX in place, giving each Browser its own profile, which the
    // destructor deletes.
    char dir[] = "/tmp/kora-chromium-XXXXXX";
    profileDir_ = ::mkdtemp(dir);
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 onto 3 and 4 clears that flag
    // on the copies the child uses.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 4);
    // Stdin comes from /dev/null, and both stdout and stderr go to chromium.log inside the
    // profile.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = profileDir_ + "/chromium.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{program,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--hide-scrollbars",
                                  "--user-data-dir=" + profileDir_,
                                  "--remote-debugging-pipe",
                                  "about:blank"};
    // The char pointers point into args, which must stay alive until posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toBrowser_ = in[1];
    fromBrowser_ = out[0];
    if (pid_ <= 0) {
        problem_ = "cannot start " + program;
        return;
    }
    // There is no session yet, so target creation and attachment are browser-level calls (inPage
    // false).
    const auto target = call("Target.createTarget", R"({"url":"about:blank"})", false);
    const Json* id = target ? path(*target, {"targetId"}) : nullptr;
    if (id == nullptr) {
        problem_ = "chromium did not open a page (see " + log + ")";
        return;
    }
    // flatten lets later commands reach the page on the same pipe just by adding its sessionId.
    const auto attached =
        call("Target.attachToTarget",
             "{\"targetId\":" + jsonQuoted(id->get<std::string>()) + ",\"flatten\":true}", false);
    const Json* session = attached ? path(*attached, {"sessionId"}) : nullptr;
    if (session != nullptr) session_ = session->get<std::string>();
    if (session_.empty()) problem_ = "chromium did not attach to its page";
}

// Asks the browser to close, then polls waitpid every 50 ms. After 10 s it sends SIGKILL and reaps
// the process.
Browser::~Browser() {
    if (pid_ > 0) {
        call("Browser.close", "{}", false);
        int status = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    if (!profileDir_.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(profileDir_, ec);
    }
}

// Messages on the pipe end in a NUL byte.
std::optional<std::string> Browser::readMessage(Clock::time_point until) {
    // pending_ keeps bytes across calls, so anything read past one message's NUL is returned by
    // the next call. It returns nullopt on a passed deadline, a poll timeout or error, or EOF.
    for (;;) {
        const size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            std::string message = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fromBrowser_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

// Sends one command and waits for its answer; events met on the way are
// passed over. The result object, or nullopt on an error or no answer.
std::optional<Json> Browser::call(const std::string& method, const std::string& params,
                                  bool inPage) {
    // Without a running browser or an open pipe, every command fails at once.
    if (pid_ <= 0 || toBrowser_ < 0) return std::nullopt;
    const int id = nextId_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuoted(method) +
                          ",\"params\":" + params;
    if (inPage) message += ",\"sessionId\":" + jsonQuoted(session_);
    message += "}";
    message.push_back('\0');
    // A short write counts as failure, since a partial command would leave the pipe framing
    // broken.
    if (::write(toBrowser_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
        return std::nullopt;
    const auto until = Clock::now() + kDeadline;
    while (auto text = readMessage(until)) {
        const std::optional<Json> answer = parsed(*text);
        // Events have no id, so the default -1 never matches because ids start at 1. Unparsable
        // text and other ids are skipped until the deadline.
        if (!answer || !answer->is_object() || answer->value("id", -1) != id) continue;
        const Json* result = path(*answer, {"result"});
        // An error reply has no "result" and becomes nullopt, the same as no answer.
        if (result == nullptr) return std::nullopt;
        return *result;
    }
    return std::nullopt;
}

// The viewport is set before navigating so the page first lays out at that size. With
// deviceScaleFactor 1, screenshot pixels match CSS pixels.
bool Browser::open(const std::string& url, int width, int height, bool mobile) {
    const std::string metrics =
        "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
        ",\"deviceScaleFactor\":1,\"mobile\":" + (mobile ? "true" : "false") + "}";
    if (!call("Emulation.setDeviceMetricsOverride", metrics)) return false;
    if (!call("Page.navigate", "{\"url\":" + jsonQuoted(url) + "}")) return false;
    return waitUntil("document.readyState === 'complete'");
}

std::optional<Json> Browser::evaluate(const std::string& expression) {
    const auto result =
        call("Runtime.evaluate", "{\"expression\":" + jsonQuoted(expression) +
                                     ",\"returnByValue\":true,\"awaitPromise\":true}");
    // A thrown script exception gives nullopt. A result with no value, such as undefined, gives a
    // null Json.
    if (!result || path(*result, {"exceptionDetails"})) return std::nullopt;
    const Json* value = path(*result, {"result", "value"});
    return value ? *value : Json{};
}

bool Browser::waitUntil(const std::string& expression, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // The !! forces a boolean. An expression that throws just counts as not yet true, and at
        // least one evaluation always happens.
        const auto value = evaluate("!!(" + expression + ")");
        if (value && value->is_boolean() && value->get<bool>()) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Browser::click(const std::string& selector) {
    // The script scrolls the element to the middle of the viewport and returns the centre of its
    // box in viewport coordinates. It returns null when no element matches.
    const auto centre =
        evaluate("(() => { const e = document.querySelector(" + jsonQuoted(selector) +
                 "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                 " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + "
                 "r.height / 2]; "
                 "})()");
    if (!centre || !centre->is_array() || centre->size() != 2) return false;
    const std::string at = "\"x\":" + std::to_string((*centre)[0].get<double>()) +
                           ",\"y\":" + std::to_string((*centre)[1].get<double>());
    // Moving first, then pressing and releasing the left button at the same point, gives the page
    // a full click sequence. Any rejected event fails the click.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        const bool move = std::string_view(type) == "mouseMoved";
        const std::string params =
            std::string("{\"type\":\"") + type + "\"," + at +
            (move ? ",\"button\":\"none\"}" : ",\"button\":\"left\",\"clickCount\":1}");
        if (!call("Input.dispatchMouseEvent", params)) return false;
    }
    return true;
}

bool Browser::type(const std::string& text) {
    // The text goes to whatever has the focus, so a click on the field usually comes first.
    return call("Input.insertText", "{\"text\":" + jsonQuoted(text) + "}").has_value();
}

bool Browser::screenshot(const std::string& file) {
    // Returns false only when the reply lacks a string "data" field. The decoded PNG bytes are
    // written in binary mode.
    const auto result = call("Page.captureScreenshot", R"({"format":"png"})");
    const Json* data = result ? path(*result, {"data"}) : nullptr;
    if (data == nullptr || !data->is_string()) return false;
    std::ofstream(file, std::ios::binary) << base64Decode(data->get<std::string>());
    return true;
}

}  // namespace e2e

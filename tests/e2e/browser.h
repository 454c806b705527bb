// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe):
// one page, real mouse clicks and typing, script evaluation and screenshots,
// for the tests of the driver's web page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/e2e/process_harness.h"
#include "tests/e2e/web_client.h"

namespace e2e {

class Browser {
  public:
    // Starts $KORA_CHROMIUM, else /usr/bin/chromium, with a fresh profile.
    Browser();
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return pid_ > 0 && !session_.empty(); }
    const std::string& problem() const { return problem_; }

    // Loads url in the page, laid out at width x height CSS pixels (as a
    // phone when mobile).
    bool open(const std::string& url, int width, int height, bool mobile = false);
    // The value of a script expression (awaited when it is a promise).
    std::optional<Json> evaluate(const std::string& expression);
    // Evaluates until the expression is true.
    bool waitUntil(const std::string& expression, std::chrono::milliseconds deadline = kDeadline);
    // A left click at the middle of the first element the selector finds.
    bool click(const std::string& selector);
    // Types text into the element that has the focus.
    bool type(const std::string& text);
    // A PNG of the page as it is shown.
    bool screenshot(const std::string& path);

  private:
    std::optional<Json> call(const std::string& method, const std::string& params,
                             bool inPage = true);
    std::optional<std::string> readMessage(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string session_;
    std::string pending_;
    std::string profileDir_;
    std::string problem_;
};

}  // namespace e2e

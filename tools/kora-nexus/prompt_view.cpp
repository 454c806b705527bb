#include "tools/kora-nexus/prompt_view.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

#include "common/format.h"
#include "tools/kora-nexus/peer_io.h"

namespace kora::nexus {

namespace {

// Revertives held this long without another are summed up and shown: longer
// than a driver's first poll pass leaves between two (InitTallyDelay, 200 ms).
constexpr uint64_t kQuietMs = 300;
// The banner comes this long after the start when no start-up tallies do.
constexpr uint64_t kBannerLatestMs = 15000;
constexpr uint64_t kModeRxOnly = 1;
constexpr std::size_t kLongestLogLine = 4096;
// Revertives held at most: a flood without a pause is shown in parts.
constexpr std::size_t kMostHeld = 4096;

// "RR <device> <dest> <source>" of a revertive's text.
struct Revertive {
    int device = 0, dest = 0, source = 0;
};
std::optional<Revertive> parseRevertive(const std::string& text) {
    Revertive r;
    char tail = 0;
    if (std::sscanf(text.c_str(), "RR %d %d %d%c", &r.device, &r.dest, &r.source, &tail) != 3)
        return std::nullopt;
    return r;
}

// "1-3=5 4=7 5-16=1": runs of destinations that follow each other and share
// a source, from a table by destination.
std::string runsOf(const std::map<int, int>& sources) {
    std::string text;
    for (auto it = sources.begin(); it != sources.end();) {
        auto last = it;
        for (auto next = std::next(it);
             next != sources.end() && next->first == last->first + 1 && next->second == it->second;
             ++next)
            last = next;
        if (!text.empty()) text += ' ';
        text += last == it ? format("%d", it->first) : format("%d-%d", it->first, last->first);
        text += format("=%d", it->second);
        it = std::next(last);
    }
    return text;
}

}  // namespace

uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

FollowedFile::~FollowedFile() {
    if (file_ != nullptr) std::fclose(file_);
}

std::vector<std::string> FollowedFile::newLines() {
    std::vector<std::string> lines;
    if (path_.empty()) return lines;
    if (file_ == nullptr && (file_ = std::fopen(path_.c_str(), "r")) == nullptr) return lines;
    std::fseek(file_, 0, SEEK_END);
    if (std::ftell(file_) < offset_) {
        offset_ = 0;
        partial_.clear();
    }
    std::fseek(file_, offset_, SEEK_SET);
    for (int c; (c = std::fgetc(file_)) != EOF;) {
        if (c == '\n') {
            lines.push_back(std::move(partial_));
            partial_.clear();
        } else if (partial_.size() < kLongestLogLine) {
            partial_ += static_cast<char>(c);
        }
    }
    std::clearerr(file_);
    offset_ = std::ftell(file_);
    return lines;
}

PromptView::PromptView(PromptSettings settings, uint64_t nowMs)
    : settings_(std::move(settings)), driverLog_(settings_.driverLog), startedMs_(nowMs) {}

void PromptView::event(const std::string& line) {
    flushRevertives();
    tools::emitLine(line);
}

void PromptView::revertive(const std::string& line, const std::string& text, uint64_t nowMs) {
    if (!settings_.sumUp) return event(line);
    if (held_.size() >= kMostHeld) flushRevertives();
    held_.emplace_back(line, text);
    lastRevertiveMs_ = nowMs;
}

void PromptView::stateReport(int64_t device, uint64_t mode) {
    if (mode == kModeRxOnly || mode == 2 || mode == 3) modes_[device] = mode;
}

void PromptView::beforeCommand(int64_t device) {
    if (!settings_.explain) return;
    auto it = modes_.find(device);
    if (it == modes_.end() || it->second != kModeRxOnly) return;
    event(
        format("NOTE device %lld said it is RxOnly (STATE mode=1): it still routes, but sends "
               "NEXUS no tally; NS %lld 1 'TXRX=2' a b c makes it TxRx",
               static_cast<long long>(device), static_cast<long long>(device)));
}

void PromptView::tick(uint64_t nowMs) {
    for (const std::string& line : driverLog_.newLines()) event("DRIVER " + line);
    // The first table from destination 1 on that came with nothing between
    // is the start-up one.
    if (!held_.empty() && nowMs - lastRevertiveMs_ >= kQuietMs && flushRevertives()) showBanner();
    if (nowMs - startedMs_ >= kBannerLatestMs) showBanner();
}

// One revertive is shown as it came; several of one device as one line that
// gives the last source of each destination. True when that line covers the
// destinations from 1 on without a gap.
bool PromptView::flushRevertives() {
    if (held_.empty()) return false;
    std::optional<int> device;
    std::map<int, int> sources;
    bool summed = held_.size() > 1;
    for (const auto& [line, text] : held_) {
        const std::optional<Revertive> r = parseRevertive(text);
        summed = summed && r && (!device || *device == r->device);
        if (!summed) break;
        device = r->device;
        sources[r->dest] = r->source;
    }
    if (summed) {
        tools::emitLine(
            format("REVERTIVES device %d, %zu tallies, the last of each destination "
                   "(destination=source): %s",
                   *device, held_.size(), runsOf(sources).c_str()));
    } else {
        for (const auto& [line, text] : held_) tools::emitLine(line);
    }
    held_.clear();
    return summed && sources.begin()->first == 1 &&
           sources.rbegin()->first == static_cast<int>(sources.size());
}

void PromptView::showBanner() {
    if (bannerShown_) return;
    bannerShown_ = true;
    if (!settings_.banner.empty()) event(settings_.banner);
}

}  // namespace kora::nexus

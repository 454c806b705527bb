#include "protocols/answered_commands.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kora {

namespace {

// A character on the line: start, 8 data, parity and stop bits.
constexpr uint64_t kBitsPerChar = 11;

}  // namespace

EncodeOutcome AnsweredCommandModule::submit(ProtocolContext& ctx, int slot,
                                            const LineCommand& command) {
    Line& line = lines_[static_cast<size_t>(slot)];
    if (line.waiting.size() >= kMostWaitingCommands)
        return EncodeOutcome::refused(
            format("%zu commands already wait for the router's answers", line.waiting.size()));
    const bool free = lineFree(line) && line.waiting.empty();
    line.waiting.push_back(command);
    const EncodeOutcome outcome = startNext(ctx, slot);
    return free ? outcome : EncodeOutcome::sent();
}

bool AnsweredCommandModule::lineFree(const Line& line) const {
    return !line.busy && !line.receiving && !line.starting && !line.settling;
}

void AnsweredCommandModule::submitNext(ProtocolContext& ctx, int slot, const LineCommand& command) {
    lines_[static_cast<size_t>(slot)].waiting.push_front(command);
    startNext(ctx, slot);
}

bool AnsweredCommandModule::lineBusy(int slot) const {
    if (slot < 1 || slot > kPortSlots) return false;
    const Line& line = lines_[static_cast<size_t>(slot)];
    return line.busy || line.settling || !line.waiting.empty();
}

// The next command goes out once the line is free and the bytes of the
// current read are all taken. What has reached the line before it is taken
// first, and dropped as stale, so that it is never read as its answer. A
// command whose asking bytes could not be written is not answered. The
// outcome of the first command sent.
EncodeOutcome AnsweredCommandModule::startNext(ProtocolContext& ctx, int slot) {
    Line& line = lines_[static_cast<size_t>(slot)];
    std::optional<EncodeOutcome> first;
    while (lineFree(line) && !line.waiting.empty()) {
        line.starting = true;
        ctx.receiveWaiting(slot);
        line.starting = false;
        if (!lineFree(line) || line.waiting.empty()) break;
        const LineCommand command = line.waiting.front();
        line.waiting.pop_front();
        const Sent sent = send(ctx, slot, command);
        if (!first) first = sent.outcome;
        if (!sent.asked) {
            notAnswered(ctx, slot, command, 0);
            continue;
        }
        line.busy = true;
        ++line.sequence;
        line.current = command;
        line.expected = std::clamp(sent.answerBytes, 1, kLongestAnswer);
        line.got = 0;
        line.deadlineMs = ctx.nowMs() + waitAfter(ctx.slot(slot).speed, sent.bytes);
    }
    armTimer(ctx);
    return first ? *first : EncodeOutcome::sent();
}

// The answer timer starts once the command is on the wire: the write
// returns when the device has the bytes, not when it has sent them.
uint64_t AnsweredCommandModule::waitAfter(uint32_t speed, size_t bytes) const {
    const uint64_t onWire = speed == 0 ? 0 : (bytes * kBitsPerChar * 1000 + speed - 1) / speed;
    return answerWaitMs_ + onWire;
}

void AnsweredCommandModule::receive(ProtocolContext& ctx, int slot, uint8_t byte) {
    Line& line = lines_[static_cast<size_t>(slot)];
    line.receiving = true;
    if (!line.busy) return;  // stale: no command waits for it
    line.answer[static_cast<size_t>(line.got)] = byte;
    answerByte(ctx, slot, line.current, line.got, byte);
    if (++line.got == line.expected)
        finish(ctx, slot);
    else
        line.deadlineMs = ctx.nowMs() + answerWaitMs_;
}

void AnsweredCommandModule::endOfInput(ProtocolContext& ctx, int slot) {
    lines_[static_cast<size_t>(slot)].receiving = false;
    startNext(ctx, slot);
}

void AnsweredCommandModule::finish(ProtocolContext& ctx, int slot) {
    Line& line = lines_[static_cast<size_t>(slot)];
    line.busy = false;
    answered(ctx, slot, line.current, line.answer.data());
    startNext(ctx, slot);
}

// An answer that has reached the line counts, however late the tick.
void AnsweredCommandModule::timer(ProtocolContext& ctx, int timerId) {
    if (timerId != timerId_) return;
    for (int slot = 1; slot <= kPortSlots; ++slot) {
        Line& line = lines_[static_cast<size_t>(slot)];
        if (line.settling && ctx.nowMs() >= line.deadlineMs) {
            line.settling = false;
            startNext(ctx, slot);
            continue;
        }
        if (!line.busy || ctx.nowMs() < line.deadlineMs) continue;
        const uint32_t sequence = line.sequence;
        ctx.receiveWaiting(slot);
        if (line.busy && line.sequence == sequence && ctx.nowMs() >= line.deadlineMs)
            expire(ctx, slot);
    }
    armTimer(ctx);
}

// A slow router (or a loaded machine) may still answer: the line waits one
// more answer time, dropping what comes, before the next command goes out.
void AnsweredCommandModule::expire(ProtocolContext& ctx, int slot) {
    Line& line = lines_[static_cast<size_t>(slot)];
    line.busy = false;
    line.settling = true;
    line.deadlineMs = ctx.nowMs() + answerWaitMs_;
    notAnswered(ctx, slot, line.current, line.got);
}

// The timer runs while an answer is awaited, due at the first deadline.
void AnsweredCommandModule::armTimer(ProtocolContext& ctx) {
    uint64_t first = std::numeric_limits<uint64_t>::max();
    for (const Line& line : lines_)
        if (line.busy || line.settling) first = std::min(first, line.deadlineMs);
    if (first == std::numeric_limits<uint64_t>::max()) {
        if (timerOn_) ctx.stopTimer(timerId_);
        timerOn_ = false;
        return;
    }
    const uint64_t now = ctx.nowMs();
    ctx.startTimer(timerId_,
                   static_cast<uint32_t>(std::max<uint64_t>(1, first - std::min(first, now))));
    timerOn_ = true;
}

}  // namespace kora

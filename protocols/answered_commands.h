// Protocols whose router answers every command at once, one command at a
// time (COX, SIMPLE). A command goes out and the driver goes on: its answer
// comes through receive() like any protocol's bytes, and a timer of the
// event loop ends an answer that does not come. No router, silent or slow,
// holds up the driver's thread.
//
// Per slot one command waits for its answer, and the bytes that come are
// matched to it. Commands asked for meanwhile wait in order behind it (a
// route behind the poll being answered, a whole salvo of routes) and go out
// one by one as the router answers. Bytes that come while no command waits
// are stale (a late answer, noise) and are dropped, and so is whatever has
// reached the line before a command goes out. After an answer that did not
// come in time the line settles for one more answer time before the next
// command, so that the late answer is dropped too, never taken for the next
// command's. While a slot's line is busy its poll tick is missed and its
// poll destination stays, as with a driver that waited for the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "protocols/protocol.h"

namespace kora {

// Commands that may wait on one line: more than any salvo or preset recall
// (every destination a device can have, once), so that reaching it means a
// router that has stopped answering, not a busy one.
constexpr size_t kMostWaitingCommands = 4096;

// A command of the protocol: what it is (the protocol's own numbers) and
// the numbers it carries, 1-based control-system numbers.
struct LineCommand {
    uint8_t kind = 0;
    int32_t source = 0;
    int32_t dest = 0;
};

class AnsweredCommandModule : public ProtocolModule {
  public:
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) final;
    void endOfInput(ProtocolContext& ctx, int slot) final;
    void timer(ProtocolContext& ctx, int timerId) final;
    bool lineBusy(int slot) const final;

  protected:
    // timerId: the module's timer for missing answers (one of its ownTimers);
    // answerWaitMs: how long each answer byte is waited for once the command
    // (or the byte before) has gone.
    AnsweredCommandModule(int timerId, uint32_t answerWaitMs)
        : timerId_(timerId), answerWaitMs_(answerWaitMs) {}

    // Sends the command now when the slot's line is free (the outcome of its
    // write), else queues it behind what waits: a queued command counts as
    // sent, and one beyond kMostWaitingCommands is refused.
    EncodeOutcome submit(ProtocolContext& ctx, int slot, const LineCommand& command);
    // The same, ahead of every queued command.
    void submitNext(ProtocolContext& ctx, int slot, const LineCommand& command);

    struct Sent {
        EncodeOutcome outcome;  // for the one who asked for the command
        size_t bytes = 0;       // written, for the time they take on the line
        int answerBytes = 1;    // the length of the answer
        bool asked = true;      // the bytes that ask for the answer went out
    };
    // Writes the command.
    virtual Sent send(ProtocolContext& ctx, int slot, const LineCommand& command) = 0;
    // One byte of the answer as it comes (index 0 first).
    virtual void answerByte(ProtocolContext&, int /*slot*/, const LineCommand&, int /*index*/,
                            uint8_t /*byte*/) {}
    // The whole answer.
    virtual void answered(ProtocolContext& ctx, int slot, const LineCommand& command,
                          const uint8_t* answer) = 0;
    // The answer did not come whole in time (or the command could not be
    // written); `got` of its bytes came.
    virtual void notAnswered(ProtocolContext& ctx, int slot, const LineCommand& command,
                             int got) = 0;

    static constexpr int kLongestAnswer = 4;

  private:
    struct Line {
        bool busy = false;       // a command waits for its answer
        bool receiving = false;  // inside one read's bytes
        bool starting = false;   // taking the line's stale bytes before a command
        // An answer did not come in time: until deadlineMs whatever comes is
        // its late answer, dropped, so it is never read as the next one's.
        bool settling = false;
        uint32_t sequence = 0;  // of the command that waits
        LineCommand current;
        std::array<uint8_t, kLongestAnswer> answer{};
        int expected = 0, got = 0;
        uint64_t deadlineMs = 0;
        std::deque<LineCommand> waiting;
    };

    bool lineFree(const Line& line) const;
    EncodeOutcome startNext(ProtocolContext& ctx, int slot);
    void finish(ProtocolContext& ctx, int slot);
    void expire(ProtocolContext& ctx, int slot);
    void armTimer(ProtocolContext& ctx);
    uint64_t waitAfter(uint32_t speed, size_t bytes) const;

    int timerId_;
    uint32_t answerWaitMs_;
    bool timerOn_ = false;
    std::array<Line, kPortSlots + 1> lines_{};
};

}  // namespace kora

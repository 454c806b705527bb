// Every timer the driver runs, by the number its host timer carries. The
// protocols' own timers are here too, so that no two ever share a number.
#pragma once

namespace kora {

enum TimerId : int {
    kTimerPoll = 1,
    kTimerSave = 2,
    kTimerDelayedTally = 3,
    kTimerForwardBuffer = 4,
    // BTSESSWITCH: the retry of a command the router has not taken.
    kTimerBtsRetry = 5,
    // Started by no one; a tick of it only stops it.
    kTimerUnused = 6,
    kTimerEnable = 7,
    kTimerPeerWatch = 8,
    // The end of the wait for a SIMPLE or COX router's answer.
    kTimerSimpleAnswer = 103,
    kTimerCoxAnswer = 104,
    // BTSESSWITCH: the pause that ends a frame cut short.
    kTimerBtsPause = 105,
};

}  // namespace kora

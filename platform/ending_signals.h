// SIGTERM, SIGINT and SIGHUP: the signals that ask a program to end. A
// program blocks them before it starts any thread and reads them from a
// descriptor in its event loop, so that they end it cleanly.
#pragma once

namespace kora::platform {

// Blocks them in the calling thread and in every thread it starts afterwards.
void blockEndingSignals();

// A non-blocking descriptor that turns readable when one of them arrives
// (they must be blocked first); -1 when none can be made.
int endingSignalFd();

}  // namespace kora::platform

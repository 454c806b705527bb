/*
 * Builds the set of SIGTERM, SIGINT and SIGHUP on each call, then either blocks it for the calling
 * thread or opens a signalfd that reports it.
 */
#include "platform/ending_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

namespace kora::platform {
namespace {

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockEndingSignals() {
    const sigset_t set = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int endingSignalFd() {
    const sigset_t set = endingSignals();
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace kora::platform

// The one QCoreApplication of a test program, made by the first test that
// needs it: on the driver's own loop (EpollLoop) or on Qt's.
#pragma once

#include <QCoreApplication>

#include "app/vxr/epoll_loop.h"

namespace kora::test {

enum class Loop { kQt, kEpoll };

inline void makeTestApplication(Loop loop) {
    static int argc = 1;
    static char name[] = "kora_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance()) return;
    if (loop == Loop::kEpoll) QCoreApplication::setEventDispatcher(new EpollLoop);
    new QCoreApplication(argc, argv);
}

}  // namespace kora::test

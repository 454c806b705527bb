// The serial library's own logic: port table and its lifetime,
// opening and closing, the notification rule, reads from the ring. Every
// device call goes through the platform layer of serial_port_p.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <system_error>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"

namespace kora::serial {

namespace {

constexpr std::int32_t kInitialReadChunk = 16;
constexpr std::uint32_t kNotifyRepeatMs = 100;
constexpr std::int32_t kNotifyAlwaysAbove = 8192;
constexpr std::uint32_t kWriteTotalConstantMs = 1000;
constexpr auto kStartupWait = std::chrono::milliseconds(60000);

bool validIndex(std::int32_t portIndex) {
    return portIndex >= 0 && portIndex < kPortCount;
}

std::uint32_t steadyTick() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string comDevicePath(int comNumber, const std::optional<std::string>& comDir) {
    std::string dir;
    if (comDir) {
        dir = *comDir;
    } else if (const char* env = std::getenv("KC_COMDIR"); env != nullptr) {
        dir = env;
    }
    // An empty KC_COMDIR counts as unset.
    if (!dir.empty()) return dir + "/com" + std::to_string(comNumber);
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

SerialLibrary::SerialLibrary(SerialOptions options) : options_(std::move(options)) {
    if (!options_.tick) options_.tick = steadyTick;
    if (!options_.errorBox) {
        options_.errorBox = [](const std::string& caption, const std::string& text) {
            std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        };
    }
}

SerialLibrary::~SerialLibrary() {
    if (!table_) return;
    for (std::int32_t i = 0; i < kPortCount; ++i) closeRecord(i);
    table_.reset();
}

SerialLibrary::Record* SerialLibrary::openRecord(std::int32_t portIndex) const {
    if (!validIndex(portIndex) || !table_) return nullptr;
    Record& rec = table_->records[portIndex];
    return rec.isOpen() ? &rec : nullptr;
}

void SerialLibrary::releaseTableIfEmpty() {
    if (!table_) return;
    for (const Record& rec : table_->records) {
        if (rec.isOpen()) return;
    }
    table_.reset();
}

std::int32_t SerialLibrary::comOpenPort(int comNumber, std::uint32_t baudRate, int dataBits,
                                        int stopBits, int parity) {
    if (comNumber < 1 || comNumber > kPortCount) return -1;
    if (!table_) {
        try {
            table_ = std::make_unique<PortTable>();
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    const std::int32_t index = comNumber - 1;
    Record& rec = table_->records[index];
    // Open already here: the device would refuse a second exclusive open; do
    // not even touch it, so the open port stays exactly as it was.
    if (rec.isOpen()) return -2;

    const std::string path = comDevicePath(comNumber, options_.comDir);
    detail::Device dev;
    switch (detail::deviceOpen(path, dev)) {
        case detail::OpenResult::Ok:
            break;
        case detail::OpenResult::AccessDenied:
            releaseTableIfEmpty();
            return -2;
        case detail::OpenResult::Failed:
            rec.reset();
            releaseTableIfEmpty();
            return -1;
    }

    rec.dev = dev;
    rec.comNumber = comNumber;
    rec.baudRate = baudRate;
    rec.devicePath = path;
    readChunk_[index] = kInitialReadChunk;

    auto fail = [&]() -> std::int32_t {
        runFlag_[index] = 0;
        detail::deviceClose(rec.dev);
        rec.reset();
        releaseTableIfEmpty();
        return -1;
    };

    if (baudRate == 0 || !detail::deviceConfigure(rec.dev, baudRate, dataBits, stopBits, parity)) {
        return fail();
    }
    try {
        rec.ring = std::make_unique<RxRing>();
    } catch (const std::bad_alloc&) {
        return fail();
    }
    // As the original: no lower bound on the read interval here (0 above 100000 baud).
    rec.timeouts = CommTimeouts{100000u / baudRate, static_cast<std::uint32_t>(kInitialReadChunk),
                                0, 0, kWriteTotalConstantMs};

    runFlag_[index] = 1;
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> startedFuture = started->get_future();
    try {
        Record* recPtr = &rec;
        const int fd = rec.dev.fd;
        const int wakeFd = rec.dev.wakeFd;
        rec.reader = std::thread([this, recPtr, index, fd, wakeFd, started] {
            // comReaderThread: everything it needs is copied; tell the opener
            // that it runs, then read until the run flag is cleared.
            started->set_value();
            detail::readerLoop(
                fd, wakeFd, runFlag_[index], recPtr->counters,
                [this, recPtr, index](const std::uint8_t* bytes, std::size_t n) {
                    deliver(*recPtr, index, bytes, static_cast<std::uint32_t>(n));
                },
                [recPtr]() -> std::size_t {
                    const std::int32_t unread = recPtr->ring->count();
                    if (unread < 0) return 0;  // lock busy: try again shortly
                    return RxRing::kSize - 1 - static_cast<std::uint32_t>(unread);
                });
        });
    } catch (const std::system_error&) {
        return fail();
    }

    if (startedFuture.wait_for(kStartupWait) != std::future_status::ready) {
        // The port still counts as open, as in the original.
        options_.errorBox("Comms error",
                          "Comms library very serious internal error. Contact KORA support");
    }
    return index;
}

void SerialLibrary::closeRecord(std::int32_t portIndex) {
    Record& rec = table_->records[portIndex];
    runFlag_[portIndex] = 0;
    if (!rec.isOpen()) return;
    detail::devicePurgeRx(rec.dev);
    // The wake-up makes the reader see the cleared flag at once (its poll is
    // bounded anyway), so joining takes no longer than one pass of its loop.
    detail::deviceWake(rec.dev);
    if (rec.reader.joinable()) rec.reader.join();
    detail::deviceClose(rec.dev);
    rec.reset();
}

void SerialLibrary::comClosePort(std::int32_t portIndex) {
    if (portIndex != -1) {
        if (!validIndex(portIndex)) return;
        if (table_) closeRecord(portIndex);
    }
    releaseTableIfEmpty();
}

std::int32_t SerialLibrary::comSetNotify(std::int32_t portIndex, WindowHandle window,
                                         std::int32_t readChunk) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return 0;
    if (readChunk < 0) {
        rec->notifyWindow = 0;
        return 1;
    }
    rec->notifyWindow = window;
    readChunk_[portIndex] = readChunk;
    rec->timeouts =
        CommTimeouts{std::max<std::uint32_t>(1, 100000u / rec->baudRate),
                     static_cast<std::uint32_t>(readChunk), 0, 0, kWriteTotalConstantMs};
    return 1;
}

void SerialLibrary::deliver(Record& rec, std::int32_t portIndex, const std::uint8_t* bytes,
                            std::uint32_t count) {
    const std::uint32_t tick = options_.tick();
    rec.ring->put(bytes, count);  // on a lock time-out the bytes are dropped...
    // ...but they count as pending all the same.
    const std::int32_t pending = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(rec.pendingCount.fetch_add(static_cast<std::int32_t>(count))) +
        count);
    // "(tick - 100) >= last notify tick", written so that it also holds
    // across the wrap of the 32-bit tick.
    if (tick - rec.lastNotifyTick.load() >= kNotifyRepeatMs || pending > kNotifyAlwaysAbove) {
        rec.notifyPending = 0;
    }
    const WindowHandle window = rec.notifyWindow.load();
    if (window != 0 && rec.notifyPending.exchange(1) == 0) {
        rec.lastNotifyTick = tick;
        if (options_.post) {
            const std::uint32_t high = static_cast<std::uint32_t>(pending) & 0xFFFFu;
            options_.post(window, kMsgCommNotify, static_cast<std::uintptr_t>(portIndex),
                          static_cast<std::intptr_t>(high << 16));
        }
    }
}

void SerialLibrary::comDeliver(std::int32_t portIndex, const std::uint8_t* bytes,
                               std::uint32_t count) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return;
    deliver(*rec, portIndex, bytes, count);
}

std::int32_t SerialLibrary::comRead(std::int32_t portIndex, std::uint8_t* buffer,
                                    std::uint16_t maxCount) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return 0;
    // Acknowledge first, then take: a delivery that lands after the take
    // finds the flag clear and notifies again.
    rec->notifyPending = 0;
    const std::size_t n = rec->ring->get(buffer, maxCount);
    rec->pendingCount.fetch_sub(static_cast<std::int32_t>(n));
    return static_cast<std::int32_t>(n);
}

std::int32_t SerialLibrary::comWrite(std::int32_t portIndex, const std::uint8_t* bytes,
                                     std::uint16_t count) {
    if (!validIndex(portIndex)) return -2;
    if (!table_) return -3;
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return -1;
    if (count == 0) return 0;
    const auto timeout = std::chrono::milliseconds(
        static_cast<std::uint64_t>(rec->timeouts.writeTotalMultiplier) * count +
        rec->timeouts.writeTotalConstant);
    return detail::deviceWrite(rec->dev, bytes, count, timeout, rec->baudRate) ? count : -1;
}

std::int32_t SerialLibrary::comGetStatus(std::int32_t portIndex, ComStat* status) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return -1;
    const std::int32_t unread = rec->ring->count();
    const std::uint32_t flags = detail::deviceClearErrors(rec->dev, status);
    if (status != nullptr) status->inQueue = unread;
    return static_cast<std::int32_t>(flags);
}

PortInfo SerialLibrary::portInfo(std::int32_t portIndex) const {
    PortInfo info;
    if (!validIndex(portIndex)) return info;
    info.runFlag = runFlag_[portIndex].load();
    info.readChunk = readChunk_[portIndex].load();
    if (!table_) return info;
    const Record& rec = table_->records[portIndex];
    info.open = rec.isOpen();
    info.comNumber = rec.comNumber;
    info.baudRate = rec.baudRate;
    info.devicePath = rec.devicePath;
    info.notifyWindow = rec.notifyWindow.load();
    info.notifyPending = rec.notifyPending.load();
    info.lastNotifyTick = rec.lastNotifyTick.load();
    info.pendingCount = rec.pendingCount.load();
    info.timeouts = rec.timeouts;
    info.readCalls = rec.counters.readCalls.load();
    info.pollCalls = rec.counters.pollCalls.load();
    info.bytesRead = rec.counters.bytesRead.load();
    return info;
}

RxRing* SerialLibrary::ringForTesting(std::int32_t portIndex) {
    Record* rec = openRecord(portIndex);
    return rec != nullptr ? rec->ring.get() : nullptr;
}

}  // namespace kora::serial

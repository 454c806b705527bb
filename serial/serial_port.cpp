// The serial library's own logic: port table and its lifetime, opening and
// closing, the reader thread and what it reads, the notification rule,
// reads from the ring. A port's link is a Link of its transport (link.h),
// chosen once when its name is read; nothing here asks which kind it is.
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

SerialLibrary::SerialLibrary(SerialOptions options) : options_(std::move(options)) {
    if (!options_.tick) options_.tick = steadyTick;
    if (!options_.debug) {
        options_.debug = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    }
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

void SerialLibrary::debug(const std::string& line) const {
    options_.debug(line);
}

// The directory of the tests first, then the configured name, then the
// serial port of the machine. A bad configured name is reported by its key.
std::optional<PortTarget> SerialLibrary::resolvePort(int comNumber) {
    const bool haveDir = options_.comDir ? !options_.comDir->empty()
                                         : (std::getenv("KC_COMDIR") != nullptr &&
                                            *std::getenv("KC_COMDIR") != '\0');
    std::optional<std::string> name;
    if (!haveDir && options_.portName) name = options_.portName(comNumber);
    if (!name) return deviceTarget(comDevicePath(comNumber, options_.comDir));
    std::string why;
    std::optional<PortTarget> target = parsePortName(*name, &why);
    if (!target) {
        debug("[Ports] COM" + std::to_string(comNumber) + "=" + printablePortName(*name) + ": " +
              why + "; the port is not opened");
    }
    return target;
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
    return openPort(comNumber, baudRate, dataBits, stopBits, parity, false);
}

std::int32_t SerialLibrary::comOpenPortOrWait(int comNumber, std::uint32_t baudRate, int dataBits,
                                              int stopBits, int parity) {
    return openPort(comNumber, baudRate, dataBits, stopBits, parity, true);
}

std::int32_t SerialLibrary::openPort(int comNumber, std::uint32_t baudRate, int dataBits,
                                     int stopBits, int parity, bool waitForDevice) {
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

    const std::optional<PortTarget> target = resolvePort(comNumber);
    if (!target) {
        setProblem(index, "COM" + std::to_string(comNumber) + ": bad port name in [Ports]");
        releaseTableIfEmpty();
        return -1;
    }
    const Transport& transport = *target->transport;
    const std::string name = target->name();
    const detail::LineSettings line{baudRate, dataBits, stopBits, parity};
    // Line settings that no device takes are refused before the device is looked for.
    if (!transport.takesSettings(line)) {
        setProblem(index, name + ": line settings refused");
        releaseTableIfEmpty();
        return -1;
    }
    // Opened here, or by the reader thread at once (a connection).
    detail::LinkPtr link;
    detail::OpenResult opened = detail::OpenResult::Ok;
    if (transport.opensAtOnce) {
        std::string why;
        opened = transport.open(*target, line, -1, link, why);
        if (opened != detail::OpenResult::Ok) setProblem(index, name + ": " + why);
        const bool mendable = opened != detail::OpenResult::SettingsRefused;
        if (mendable && opened != detail::OpenResult::Ok && !waitForDevice) {
            releaseTableIfEmpty();
            return opened == detail::OpenResult::AccessDenied ? -2 : -1;
        }
    }

    rec.open = true;
    rec.link = std::move(link);
    rec.target = *target;
    rec.comNumber = comNumber;
    rec.line = line;
    rec.devicePath = name;
    readChunk_[index] = kInitialReadChunk;

    auto failed = [&]() -> std::int32_t {
        runFlag_[index] = 0;
        detail::wakeClose(rec.wakeFd);
        rec.reset();
        releaseTableIfEmpty();
        return -1;
    };

    if (!transport.settingsIgnored.empty())
        debug("COM" + std::to_string(comNumber) + " is " + name + ": " +
              std::string(transport.settingsIgnored));
    if (!transport.opensAtOnce) {
        setProblem(index, "");  // the reader thread's first attempt comes at once
    } else if (opened == detail::OpenResult::SettingsRefused) {
        return failed();
    } else if (opened != detail::OpenResult::Ok) {
        // Down from the start, as after a hang-up whose first attempt failed.
        rec.reopenTries = 1;
        rec.reopenDelayMs = options_.reopenDelayMin.count();
    } else {
        setProblem(index, "");
        rec.linkUp = true;
        rec.linkUps = 1;
        rec.reopenDelayMs = options_.reopenDelayMin.count();
    }
    try {
        rec.ring = std::make_unique<RxRing>();
    } catch (const std::bad_alloc&) {
        return failed();
    }
    // No lower bound on the read interval here (0 above 100000 baud).
    rec.timeouts =
        CommTimeouts{baudRate != 0 ? 100000u / baudRate : 0,
                     static_cast<std::uint32_t>(kInitialReadChunk), 0, 0, kWriteTotalConstantMs};
    rec.wakeFd = detail::wakeCreate();
    if (rec.wakeFd < 0 || !startReader(rec, index)) return failed();
    return index;
}

void SerialLibrary::setProblem(std::int32_t portIndex, std::string text) {
    std::lock_guard<std::mutex> lock(problemLock_);
    problems_[static_cast<std::size_t>(portIndex)] = std::move(text);
}

std::string SerialLibrary::portProblem(std::int32_t portIndex) const {
    if (!validIndex(portIndex)) return {};
    std::lock_guard<std::mutex> lock(problemLock_);
    return problems_[static_cast<std::size_t>(portIndex)];
}

bool SerialLibrary::startReader(Record& rec, std::int32_t index) {
    runFlag_[index] = 1;
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> startedFuture = started->get_future();
    try {
        rec.reader = std::thread([this, &rec, index, started] {
            // comReaderThread: tell the opener that it runs, then serve the
            // link until the run flag is cleared.
            started->set_value();
            runReader(rec, index);
        });
    } catch (const std::system_error&) {
        return false;
    }
    if (startedFuture.wait_for(kStartupWait) != std::future_status::ready) {
        // The port still counts as open.
        options_.errorBox("Comms error",
                          "Comms library very serious internal error. Contact KORA support");
    }
    return true;
}

namespace {

// What the ring can take now; 0 while its lock is busy (try again shortly).
std::size_t ringRoom(RxRing& ring) {
    const std::int32_t unread = ring.count();
    if (unread < 0) return 0;
    return RxRing::kSize - 1 - static_cast<std::uint32_t>(unread);
}

}  // namespace

// The reader thread: serves the link while it is up, and brings it up again
// after a hang-up, an error or a dropped connection (or a device that was not
// there at open), waiting between attempts. The wait doubles after every
// failed attempt up to its cap; a link that comes up starts again from the
// shortest. A link that comOpenPort leaves to it (a connection) gets its
// first attempt at once.
void SerialLibrary::runReader(Record& rec, std::int32_t index) {
    const std::atomic<std::int32_t>& run = runFlag_[index];
    auto take = [this, &rec, index](std::size_t most) { return takeInput(rec, index, most); };
    auto room = [&rec]() { return ringRoom(*rec.ring); };
    bool woken = false;  // the last wait ended by the wake-up fd
    while (run.load()) {
        woken = false;
        if (!rec.linkUp.load()) {
            const std::chrono::milliseconds delay{rec.reopenDelayMs.load()};
            if (delay.count() > 0 && (woken = detail::waitForWake(rec.wakeFd, delay))) continue;
            if (!bringLinkUp(rec, index)) {
                const auto longer =
                    std::min(std::max(delay * 2, options_.reopenDelayMin), options_.reopenDelayMax);
                rec.reopenDelayMs = longer.count();
            }
            continue;
        }
        const detail::LinkEnd end =
            detail::serveLink(*rec.link, rec.wakeFd, run, rec.counters.pollCalls, take, room);
        if (end == detail::LinkEnd::Woken) {
            detail::wakeTake(rec.wakeFd);
            woken = true;
        } else if (end == detail::LinkEnd::Down) {
            // Close shuts a socket down before it wakes the reader.
            if (!run.load())
                woken = true;
            else
                takeLinkDown(rec, index);
        }
    }
    readerExit_[index] = woken ? ReaderExit::WokenByClose : ReaderExit::RunFlagSeen;
}

// One read of at most `most` bytes into the ring, on either thread; the
// link must be up and stay so meanwhile (the reader thread's own, or held
// under linkLock).
long SerialLibrary::takeInput(Record& rec, std::int32_t index, std::size_t most) {
    std::uint8_t buffer[detail::kLinkReadMost];
    std::lock_guard<std::mutex> lock(rec.readLock);
    // Looked at under the lock, as the other thread may have filled it.
    most = std::min(most, ringRoom(*rec.ring));
    if (most == 0) return 0;
    rec.counters.readCalls.fetch_add(1, std::memory_order_relaxed);
    const long n = rec.link->readNow(buffer, std::min(sizeof buffer, most));
    if (n > 0) {
        rec.counters.bytesRead.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        deliver(rec, index, buffer, static_cast<std::uint32_t>(n));
    }
    return n;
}

// One attempt to open the device or connect again. The link is published
// under the lock only while the port is still to run, so close never misses it.
bool SerialLibrary::bringLinkUp(Record& rec, std::int32_t index) {
    detail::LinkPtr link;
    std::string why;
    detail::OpenResult r;
    // Only close ends a connect.
    while ((r = rec.target.transport->open(rec.target, rec.line, rec.wakeFd, link, why)) ==
           detail::OpenResult::Woken) {
        detail::wakeTake(rec.wakeFd);
        if (runFlag_[index].load() == 0) return false;
    }
    const bool ok = r == detail::OpenResult::Ok;
    if (!ok) {
        setProblem(index, rec.devicePath + ": " + why);
        if (rec.reopenTries.fetch_add(1) == 0)
            debug("COM" + std::to_string(rec.comNumber) + " " + rec.devicePath + ": " + why +
                  "; trying again");
        return false;
    }
    rec.reopenDelayMs = options_.reopenDelayMin.count();
    {
        std::lock_guard<std::mutex> lock(rec.linkLock);
        if (runFlag_[index].load() == 0) return false;
        rec.link = std::move(link);
        rec.linkUp = true;
    }
    setProblem(index, "");
    rec.linkUps.fetch_add(1);
    rec.reopenTries = 0;
    debug("COM" + std::to_string(rec.comNumber) + " " + rec.devicePath + ": link up");
    return true;
}

// The link found gone (hang-up, error, end of input, a dropped connection)
// is closed; the reader thread opens it again.
void SerialLibrary::takeLinkDown(Record& rec, std::int32_t index) {
    const std::string why = rec.link->downReason();
    setProblem(index, rec.devicePath + ": " + why);
    {
        std::lock_guard<std::mutex> lock(rec.linkLock);
        rec.link.reset();
        rec.linkUp = false;
    }
    rec.linkDowns.fetch_add(1);
    debug("COM" + std::to_string(rec.comNumber) + " " + rec.devicePath + ": " + why +
          "; opening it again");
}

void SerialLibrary::closeRecord(std::int32_t portIndex) {
    Record& rec = table_->records[portIndex];
    runFlag_[portIndex] = 0;
    if (!rec.isOpen()) return;
    {
        std::lock_guard<std::mutex> lock(rec.linkLock);
        if (rec.link) {
            rec.link->purgeInput();
            rec.link->interrupt();
        }
    }
    // The wake-up makes the reader see the cleared flag at once, so joining
    // takes no longer than one pass of its loop.
    detail::wakeSignal(rec.wakeFd);
    if (rec.reader.joinable()) rec.reader.join();
    detail::wakeClose(rec.wakeFd);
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
        CommTimeouts{std::max<std::uint32_t>(1, 100000u / std::max(rec->line.baudRate, 1u)),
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

void SerialLibrary::comTakeInput(std::int32_t portIndex) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return;
    std::lock_guard<std::mutex> lock(rec->linkLock);
    if (rec->linkUp.load()) takeInput(*rec, portIndex, detail::kLinkReadMost);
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
    // A link that is down takes nothing, as a line that does not answer.
    std::lock_guard<std::mutex> lock(rec->linkLock);
    if (!rec->linkUp.load()) return -1;
    return rec->link->write(bytes, count, timeout) ? count : -1;
}

std::int32_t SerialLibrary::comGetStatus(std::int32_t portIndex, ComStat* status) {
    Record* rec = openRecord(portIndex);
    if (rec == nullptr) return -1;
    const std::int32_t unread = rec->ring->count();
    std::uint32_t flags = 0;
    {
        std::lock_guard<std::mutex> lock(rec->linkLock);
        if (rec->linkUp.load())
            flags = rec->link->clearErrors(status);
        else if (status != nullptr)
            *status = ComStat{};
    }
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
    info.baudRate = rec.line.baudRate;
    info.devicePath = rec.devicePath;
    info.notifyWindow = rec.notifyWindow.load();
    info.notifyPending = rec.notifyPending.load();
    info.lastNotifyTick = rec.lastNotifyTick.load();
    info.pendingCount = rec.pendingCount.load();
    info.timeouts = rec.timeouts;
    info.readCalls = rec.counters.readCalls.load();
    info.pollCalls = rec.counters.pollCalls.load();
    info.bytesRead = rec.counters.bytesRead.load();
    info.kind = rec.target.kind();
    info.linkUp = rec.linkUp.load();
    info.linkUps = rec.linkUps.load();
    info.linkDowns = rec.linkDowns.load();
    info.reopenTries = rec.reopenTries.load();
    info.reopenDelay = std::chrono::milliseconds(rec.reopenDelayMs.load());
    info.problem = portProblem(portIndex);
    return info;
}

ReaderExit SerialLibrary::lastReaderExit(std::int32_t portIndex) const {
    return validIndex(portIndex) ? readerExit_[portIndex].load() : ReaderExit::None;
}

RxRing* SerialLibrary::ringForTesting(std::int32_t portIndex) {
    Record* rec = openRecord(portIndex);
    return rec != nullptr ? rec->ring.get() : nullptr;
}

}  // namespace kora::serial

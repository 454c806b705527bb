// The framework over the real serial library on a pseudo-terminal: a route
// goes out on the line, a reply comes back through WM_COMMNOTIFY into the tally.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "protocols/serial_adapter.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::serial_adapter_test {
namespace {

// A pseudo-terminal whose slave is linked as com1 in a temporary directory.
class LinkedPty {
  public:
    LinkedPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name == nullptr) return;
        // Kept open so that the master never sees a hang-up.
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        char tmpl[] = "/tmp/kora-proto-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        std::filesystem::create_symlink(name, dir_ / "com1");
    }
    ~LinkedPty() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0 && !dir_.empty(); }
    std::string dir() const { return dir_.string(); }

    void write(const std::string& text) {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until n bytes came or the line stayed quiet for a long while.
    std::string read(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char buf[64];
            ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::filesystem::path dir_;
};

// Notifications from the reader thread, waited for on the test's thread.
struct Notifications {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uintptr_t> ports;

    void post(std::uintptr_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        ports.push_back(port);
        cv.notify_all();
    }
    bool waitForOne() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ports.empty(); });
    }
};

TEST(SerialAdapter, RoutesAndRepliesTravelOverARealLine) {
    LinkedPty pty;
    ASSERT_TRUE(pty.ok());
    Notifications notes;
    serial::SerialOptions options;
    options.comDir = pty.dir();
    options.post = [&](serial::WindowHandle window, unsigned msg, std::uintptr_t wParam,
                       std::intptr_t) {
        if (msg == kMsgCommNotify && window == 0x4242) notes.post(wParam);
    };
    serial::SerialLibrary library(options);
    SerialLibraryApi api(library);

    DriverFixture fx(5, 20, 40);
    PortFramework ports(api);
    ports.attach(fx.driver.portEvents);
    DeviceState& st = fx.state();
    st.mainWindow = 0x4242;
    PortSlot& slot = st.slots[1];
    slot.protocolId = 1;
    slot.comNumber = 1;
    slot.speed = 9600;
    slot.dataBits = 8;
    slot.parity = 'n';
    slot.minDest = 1;
    slot.maxDest = 40;

    ports.openAllPorts();
    ASSERT_EQ(slot.portIndex, 0);
    ports.encodeRoute(1, 12, 3);
    EXPECT_EQ(pty.read(8), ".SA3,12\r");

    pty.write(".AA3,12\r");
    std::string seen;
    while (st.tally[3] != 12 && notes.waitForOne()) {
        std::vector<std::uintptr_t> posted;
        {
            std::lock_guard<std::mutex> lock(notes.mutex);
            posted.swap(notes.ports);
        }
        for (auto port : posted) ports.receiveDispatch(static_cast<int32_t>(port));
    }
    EXPECT_EQ(st.tally[3], 12);
    EXPECT_EQ(fx.link.texts(2187), (std::vector<std::string>{"RR 005 003 012"}));
    ports.closeAllPorts();
    EXPECT_FALSE(library.hasTable());
}

}  // namespace
}  // namespace kora::test::serial_adapter_test

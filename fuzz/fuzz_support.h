// What the fuzz targets share: a driver over the test fakes, and a scratch
// file for parsers that read files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/fakes.h"

// On a function that checks what the code under test did: its own branches
// and comparisons guide no fuzzing, so they are not traced.
#define FUZZ_CHECK __attribute__((no_sanitize("coverage")))

namespace kora::fuzz {

// A file of this process's own in the scratch directory, rewritten per input.
inline std::string scratchPath(const char* name) {
    const char* dir = std::getenv("KORA_FUZZ_SCRATCH");
    std::string base = dir ? dir : "/tmp";
    return base + "/kora-fuzz-" + std::to_string(::getpid()) + "-" + name;
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// Makes x afresh where it is, so that what refers to it (a driver's fakes)
// sees a new one: how a fixture kept between inputs forgets the last.
template <typename T>
void renew(T& x) {
    std::destroy_at(&x);
    std::construct_at(&x);
}

// One driver over the test fakes for every input: reset() sets back what an
// input may change (the device state, the command fields, the clock and its
// timers, what was sent, logged and shown).
template <typename Link = test::FakeLink>
struct ReusedDriver {
    ReusedDriver(int device, int sources, int dests)
        : fx(device, sources, dests), fresh(fx.driver.state) {}

    void reset() {
        fx.driver.state = fresh;
        fx.driver.commandFields = {};
        fx.driver.extReply = {};
        renew(fx.host);
        renew(fx.link);
        renew(fx.ports);
        renew(fx.files);
        renew(fx.panel);
        renew(fx.debug);
        renew(fx.boxes);
        renew(fx.access);
    }

    test::BasicDriverFixture<Link> fx;
    const DeviceState fresh;
};

// Takes bytes from the front of the input.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // Up to n bytes.
    std::string take(size_t n) {
        n = n < size_ ? n : size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace kora::fuzz

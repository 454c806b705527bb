// Posted messages waiting to run, in arrival order, and the eventfd that is
// signalled exactly while any wait, so that the event loop wakes for them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/hwnd.h"
#include "platform/bus_frame.h"

namespace kora::bus {

struct Posted {
    wire::Header header;
    bool hasPayload = false;
    std::vector<uint8_t> payload;
};

class PostQueue {
  public:
    PostQueue() = default;
    ~PostQueue();
    PostQueue(const PostQueue&) = delete;
    PostQueue& operator=(const PostQueue&) = delete;

    // Sets up the eventfd; false with errno.
    bool open();
    int fd() const { return wake_; }

    bool empty() const { return posted_.empty(); }
    std::size_t size() const { return posted_.size(); }
    void push(Posted&& message);
    // The oldest post, taken off the queue (which must not be empty).
    Posted pop();
    // Posts to a window that is gone never run.
    void dropFor(Hwnd window);
    // Signals the eventfd while posts wait, and clears it when none do.
    void updateWake();

  private:
    std::deque<Posted> posted_;
    int wake_ = -1;
    bool wakeSignalled_ = false;
};

}  // namespace kora::bus

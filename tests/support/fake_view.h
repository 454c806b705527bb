// A view of a driver that is not there: the facts and destinations a test
// sets, events told when the test says, commands and lines recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/driver_view.h"

namespace kora::test {

// Serves the facts and destination rows a test sets and records every command, line, timer, look
// and close in public fields for later checks. Events reach subscribers only when the test calls
// tell.
class FakeDriverView : public DriverView {
  public:
    // Starts as device 12 with Tx/Rx redundancy, registered, with commands enabled, and with rows
    // numbered 1 to destinations. Each name list is sized one past its count so the highest number
    // is a valid index: 8 sources give 9 entries, indices 0 to 8.
    FakeDriverView(int sources, int destinations) {
        shown.device = 12;
        shown.redundancy = kTxRx;
        shown.registered = true;
        shown.commandsEnabled = true;
        shown.sources = sources;
        shown.destinations = destinations;
        for (int n = 1; n <= destinations; ++n) rows.push_back(DestinationView{n, 0});
        lists = std::make_shared<NameLists>();
        lists->sources.resize(static_cast<size_t>(sources) + 1);
        lists->destinations.resize(static_cast<size_t>(destinations) + 1);
    }

    // Tells every subscriber of one change.
    void tell(ViewChange change, int number = 0) {
        // Iterates a copy, so a listener that subscribes or unsubscribes during the call cannot
        // disturb the loop. Every listener present when tell began is told, even one removed
        // meanwhile.
        const auto listeners = listeners_;
        for (const auto& [id, listener] : listeners) listener(ViewEvent{change, number});
    }
    size_t subscribers() const { return listeners_.size(); }

    DriverFacts facts() const override { return shown; }
    DestinationView destination(int n) const override {
        // Rows hold number n at index n-1. A number outside 1..rows.size() gets a view built from
        // n alone: with 3 rows, n = 4 yields DestinationView{4}.
        if (n < 1 || static_cast<size_t>(n) > rows.size()) return DestinationView{n};
        return rows[static_cast<size_t>(n - 1)];
    }
    std::vector<DestinationView> destinations() const override { return rows; }
    std::shared_ptr<const NameLists> names() override { return lists; }
    // Any kind other than kSource gets the "Dest " prefix, so destination 3 reads "Dest 3".
    std::string nexusName(NameKind kind, int number) override {
        return (kind == NameKind::kSource ? "Source " : "Dest ") + std::to_string(number);
    }

    // Ids start at 1 and only increase, so an id is never handed out twice.
    int subscribe(Listener listener) override {
        listeners_.emplace_back(nextId_, std::move(listener));
        return nextId_++;
    }
    // An id that is not subscribed leaves the list unchanged.
    void unsubscribe(int id) override {
        std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
    }
    void look() override { ++looks; }

    void enterCommand(std::string_view text) override { entered.emplace_back(text); }
    void runCommandNow(std::string_view text) override { ranNow.emplace_back(text); }
    void routeThroughClient(std::string_view text) override { toClient.emplace_back(text); }
    void menuCommand(int commandId) override { menuCommands.push_back(commandId); }
    // Posted and immediate menu commands land in the same list, in call order.
    void postMenuCommand(int commandId) override { menuCommands.push_back(commandId); }
    void close() override { ++closes; }

    PanelModel& panel() override { return model; }
    PanelOptions& panelOptions() override { return options; }
    WindowHooks& hooks() override { return windowHooks; }
    // Dereferences messageBoxes, so the test must point it at a MessageBoxes before anything calls
    // boxes.
    MessageBoxes& boxes() override { return *messageBoxes; }
    void startTimer(int timerId, uint32_t periodMs) override { timers[timerId] = periodMs; }
    void stopTimer(int timerId) override { timers.erase(timerId); }
    uint64_t nowMs() const override { return clockMs; }

    void debugLine(std::string_view line) override { debug.emplace_back(line); }
    void fault(LogLevel, std::string_view line) override { faults.emplace_back(line); }
    // Plain lines and fault lines both go to faults, and their levels are dropped.
    void writeLine(LogLevel, std::string_view line) override { faults.emplace_back(line); }

    DriverFacts shown;
    std::vector<DestinationView> rows;
    std::shared_ptr<NameLists> lists;
    PanelModel model;
    PanelOptions options;
    WindowHooks windowHooks;
    MessageBoxes* messageBoxes = nullptr;
    std::map<int, uint32_t> timers;
    uint64_t clockMs = 0;
    int looks = 0, closes = 0;
    std::vector<std::string> entered, ranNow, toClient, debug, faults;
    std::vector<int> menuCommands;

  private:
    // Id and listener pairs, kept in subscription order, which is the order tell calls them.
    std::vector<std::pair<int, Listener>> listeners_;
    int nextId_ = 1;
};

}  // namespace kora::test

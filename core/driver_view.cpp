/*
 * Implements DriverView over a running Driver: snapshots are read straight from DeviceState, and
 * commands, timers and lines are forwarded to core functions and the host. Change events are found
 * by comparing the driver with remembered rows and facts. The panel's refreshDestination callback
 * tells one destination at once, while look() compares rows, slots, modes, counters and, after a
 * panel list changed, names. Names load on the first names() call, from the panel lists when they
 * exist, otherwise by NEXUS queries that stop after one slow answer. The constructor installs the
 * refresh callback and the destructor clears it, so the view must end before the driver.
 */
#include "core/driver_view.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/message_numbers.h"
#include "core/commands.h"
#include "core/driver.h"
#include "core/main_window.h"
#include "core/name_query.h"
#include "core/nexus_link.h"
#include "core/panel_controls.h"

namespace kora {

// receptionAgeMs is left out because it grows on every read; comparing it would report every slot
// as changed at each look.
bool SlotView::sameState(const SlotView& o) const {
    return slot == o.slot && protocolId == o.protocolId && comNumber == o.comNumber &&
           open == o.open && failed == o.failed && commEvents == o.commEvents &&
           pollDest == o.pollDest && minDest == o.minDest && maxDest == o.maxDest;
}

namespace {

// After one name query this slow, the remaining numbers go without names: a
// NEXUS that stopped answering would hold the loop for seconds per name.
constexpr uint64_t kSlowNameQueryMs = 1000;

// "0012: name" or "0012v: name": the number and the name.
std::optional<std::pair<int, std::string>> parseListLine(const std::string& line) {
    // Reads at most six digits. For example, "0012v: Cam" gives (12, "Cam"). No leading digit, a
    // seventh digit, or a missing ": " gives nothing.
    size_t i = 0;
    int number = 0;
    while (i < line.size() && i < 6 && line[i] >= '0' && line[i] <= '9')
        number = number * 10 + (line[i++] - '0');
    if (i == 0) return std::nullopt;
    if (i < line.size() && line[i] == 'v') ++i;
    if (line.compare(i, 2, ": ") != 0) return std::nullopt;
    return std::make_pair(number, line.substr(i + 2));
}

// The names a panel list shows, by number; numbers beyond count are ignored.
std::vector<std::string> namesOfList(const PanelModel& panel, int listId, int count) {
    // Sized count+1 so each name sits at its own number, with index 0 unused. Numbers with no line
    // stay "", and for a number listed twice the later line wins.
    std::vector<std::string> names(static_cast<size_t>(std::max(count, 0)) + 1);
    const Control* list = panel.find(listId);
    if (list == nullptr) return names;
    for (const std::string& line : list->lines)
        if (auto parsed = parseListLine(line);
            parsed && parsed->first >= 1 && parsed->first <= count)
            names[static_cast<size_t>(parsed->first)] = parsed->second;
    return names;
}

// Caps a count at kMaxDest, the highest number destination() reads; it is applied to sources as
// well.
int shownCount(int32_t count) {
    return std::min(count, kMaxDest);
}

// Compares only the fields a kMode event covers; counters and slots have their own events.
bool sameModes(const DriverFacts& a, const DriverFacts& b) {
    return a.redundancy == b.redundancy && a.registered == b.registered &&
           a.simulation == b.simulation && a.driverMode == b.driverMode &&
           a.configuredDriverMode == b.configuredDriverMode &&
           a.externalDriver == b.externalDriver && a.externalClient == b.externalClient &&
           a.commandsEnabled == b.commandsEnabled && a.title == b.title;
}

// Linear search by slot number; returns nullptr when that slot is not in the list.
const SlotView* slotNumbered(const std::vector<SlotView>& slots, int n) {
    for (const SlotView& s : slots)
        if (s.slot == n) return &s;
    return nullptr;
}

class LiveDriverView final : public DriverView {
  public:
    explicit LiveDriverView(Driver& d);
    ~LiveDriverView() override;
    LiveDriverView(const LiveDriverView&) = delete;
    LiveDriverView& operator=(const LiveDriverView&) = delete;

    DriverFacts facts() const override;
    DestinationView destination(int n) const override;
    std::vector<DestinationView> destinations() const override;
    std::shared_ptr<const NameLists> names() override;
    std::string nexusName(NameKind kind, int number) override {
        return queryNexusName(d_, kind, number);
    }

    int subscribe(Listener listener) override;
    void unsubscribe(int id) override;
    void look() override;

    void enterCommand(std::string_view text) override {
        commandEntry(d_, std::string(text).c_str());
    }
    void runCommandNow(std::string_view text) override {
        dispatchCommand(d_, std::string(text).c_str());
    }
    void routeThroughClient(std::string_view text) override {
        sendTextToClient(d_, kMsgClientRoute, std::string(text).c_str());
    }
    void menuCommand(int commandId) override { kora::menuCommand(d_, commandId); }
    void postMenuCommand(int commandId) override {
        d_.env.host.postMessage(kWmCommand, static_cast<uint64_t>(commandId), 0);
    }
    void close() override { d_.env.host.postMessage(kWmClose, 0, 0); }

    PanelModel& panel() override { return d_.env.panel; }
    PanelOptions& panelOptions() override { return d_.state.panelOptions; }
    WindowHooks& hooks() override { return d_.hooks; }
    MessageBoxes& boxes() override { return d_.env.boxes; }
    void startTimer(int timerId, uint32_t periodMs) override {
        d_.env.host.startTimer(timerId, periodMs);
    }
    void stopTimer(int timerId) override { d_.env.host.stopTimer(timerId); }
    uint64_t nowMs() const override { return d_.env.host.nowMs(); }

    void debugLine(std::string_view line) override { d_.debugLog("%s", std::string(line).c_str()); }
    void fault(LogLevel level, std::string_view line) override {
        d_.fault(level, "%s", std::string(line).c_str());
    }
    void writeLine(LogLevel level, std::string_view line) override {
        d_.env.debug.fault(level, line);
    }

  private:
    void emit(ViewChange change, int number = 0);
    // The core reported destination n to the panel: told at once.
    void destinationReported(int n);
    void compareRow(size_t index, const DestinationView& now);
    void lookAtRows();
    void lookAtFacts();
    void loadNames();
    bool reloadNamesFromPanel();

    Driver& d_;
    std::vector<std::pair<int, Listener>> listeners_;
    int nextId_ = 1;
    std::vector<DestinationView> seenRows_;
    DriverFacts seenFacts_;
    std::shared_ptr<const NameLists> names_;
    // Set by the panel model's listener, which may outlive the view.
    std::shared_ptr<bool> listsChanged_ = std::make_shared<bool>(false);
};

// Starts the remembered rows and facts from the present state, so the first look reports only what
// changed after construction.
LiveDriverView::LiveDriverView(Driver& d) : d_(d) {
    seenRows_ = destinations();
    seenFacts_ = facts();
    d_.env.panel.refreshDestination = [this](int dest) { destinationReported(dest); };
    // Captures the shared flag instead of this, so the listener stays harmless if the panel model
    // calls it after the view is gone.
    d_.env.panel.addListener([flag = listsChanged_](int id) {
        if (id == kCtlSourceList || id == kCtlDestList) *flag = true;
    });
}

LiveDriverView::~LiveDriverView() {
    // Once cleared, the core can no longer call into a destroyed view.
    d_.env.panel.refreshDestination = nullptr;
}

DriverFacts LiveDriverView::facts() const {
    const DeviceState& st = d_.state;
    DriverFacts f;
    f.device = st.deviceNumber;
    f.name = st.deviceName;
    f.version = st.versionText;
    f.title = d_.title;
    f.redundancy = st.redundancy;
    // Registered needs both a known redundancy state and a non-zero NEXUS.
    f.registered = st.redundancy != kNotRegistered && st.nexus != 0;
    f.simulation = st.settings.simulation != 0;
    f.driverMode = st.settings.driverMode;
    f.configuredDriverMode = st.settings.configuredDriverMode;
    f.externalDriver = st.externalDriver != 0;
    f.externalClient = st.externalClient != 0;
    f.commandsEnabled = st.commandsEnabled != 0;
    f.commands = st.commandCounter;
    f.revertives = st.revertiveCounter;
    f.sources = st.sourceCount;
    f.destinations = st.destCount;
    f.firstVirtual = st.settings.firstVirtual;
    f.parkSource = st.settings.parkSource;
    const auto hostNow = static_cast<int64_t>(d_.env.host.nowMs());
    // Slots are numbered from 1 to kPortSlots. Unused ones are skipped, so f.slots stays in slot
    // order.
    for (int n = 1; n <= kPortSlots; ++n) {
        const PortSlot& slot = st.slots[n];
        if (!slot.inUse) continue;
        SlotView s;
        s.slot = n;
        s.protocolId = slot.protocolId;
        s.comNumber = slot.comNumber;
        s.open = slot.portIndex >= 0;
        s.failed = slot.commFailed != 0;
        s.commEvents = slot.commEventCount;
        s.pollDest = slot.pollDest;
        s.minDest = slot.minDest;
        s.maxDest = slot.maxDest;
        // A negative lastReceptionMs means nothing has been received yet, so the age stays empty.
        if (slot.lastReceptionMs >= 0) s.receptionAgeMs = hostNow - slot.lastReceptionMs;
        f.slots.push_back(s);
    }
    return f;
}

DestinationView LiveDriverView::destination(int n) const {
    const DeviceState& st = d_.state;
    // Out of range gives DestinationView{n}: tally -1, unlocked, not virtual, virtual tally 0.
    if (n < 1 || n > kMaxDest) return DestinationView{n};
    const int32_t fv = st.settings.firstVirtual;
    const auto i = static_cast<size_t>(n);
    // Virtual when FirstVirtual is non-zero and n is at or above it. With FirstVirtual 33,
    // destination 33 is virtual and 32 is not; with 0, none are.
    return DestinationView{n, st.tally[i], st.locked(n), fv != 0 && n >= fv, st.virtualRoute[i]};
}

std::vector<DestinationView> LiveDriverView::destinations() const {
    const int count = shownCount(d_.state.destCount);
    std::vector<DestinationView> rows;
    // max guards against a negative destCount.
    rows.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int n = 1; n <= count; ++n) rows.push_back(destination(n));
    return rows;
}

// ---- names ------------------------------------------------------------------

std::shared_ptr<const NameLists> LiveDriverView::names() {
    // The list is kept until a panel reload replaces it. The first call may block on NEXUS
    // queries.
    if (!names_) loadNames();
    return names_;
}

// From the panel's lists when there are any (they follow RM commands);
// otherwise one name query to NEXUS per number.
void LiveDriverView::loadNames() {
    // names_ is still empty here, so lists that the panel has created are always taken.
    if (reloadNamesFromPanel()) return;
    const DeviceState& st = d_.state;
    bool stopped = false;
    const auto ask = [this, &stopped](NameKind kind, int count) {
        std::vector<std::string> names(static_cast<size_t>(std::max(count, 0)) + 1);
        // stopped is shared by both calls. If the query for destination 5 takes 1000 ms or more,
        // destinations 6 and up and every source get no query and keep "".
        for (int n = 1; n <= count && !stopped; ++n) {
            const uint64_t started = d_.env.host.nowMs();
            names[static_cast<size_t>(n)] = queryNexusName(d_, kind, n);
            // Measured on the host clock, so the delay of the query that just returned decides.
            stopped = d_.env.host.nowMs() - started >= kSlowNameQueryMs;
        }
        return names;
    };
    NameLists lists;
    lists.destinations = ask(NameKind::kDestination, shownCount(st.destCount));
    lists.sources = ask(NameKind::kSource, shownCount(st.sourceCount));
    names_ = std::make_shared<const NameLists>(std::move(lists));
}

// True when the panel's lists gave names that differ from the last ones.
bool LiveDriverView::reloadNamesFromPanel() {
    const PanelModel& panel = d_.env.panel;
    // Returns false with no panel lists, which makes loadNames fall back to NEXUS.
    if (!panel.listsCreated) return false;
    const DeviceState& st = d_.state;
    NameLists lists{namesOfList(panel, kCtlSourceList, shownCount(st.sourceCount)),
                    namesOfList(panel, kCtlDestList, shownCount(st.destCount))};
    // When the lists are unchanged, names_ keeps the same shared object, so its holders see no new
    // pointer.
    if (names_ && names_->sources == lists.sources && names_->destinations == lists.destinations)
        return false;
    names_ = std::make_shared<const NameLists>(std::move(lists));
    return true;
}

// ---- events -------------------------------------------------------------------

int LiveDriverView::subscribe(Listener listener) {
    // Ids start at 1 and only grow, so an id is never handed out twice.
    listeners_.emplace_back(nextId_, std::move(listener));
    return nextId_++;
}

void LiveDriverView::unsubscribe(int id) {
    // An unknown or already removed id does nothing.
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void LiveDriverView::emit(ViewChange change, int number) {
    const ViewEvent event{change, number};
    // A listener may subscribe or unsubscribe while it is told.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners)
        if (listener) listener(event);
}

// The row is stored before anything is told. A change of both lock and tally gives two events,
// lock first.
void LiveDriverView::compareRow(size_t index, const DestinationView& now) {
    const DestinationView before = seenRows_[index];
    seenRows_[index] = now;
    if (before.locked != now.locked) emit(ViewChange::kLock, now.number);
    if (before.tally != now.tally || before.virtualTally != now.virtualTally ||
        before.isVirtual != now.isVirtual)
        emit(ViewChange::kTally, now.number);
}

void LiveDriverView::destinationReported(int n) {
    const DestinationView now = destination(n);
    // A destination beyond the remembered rows (destCount grew since the last look) is told but
    // not recorded. lookAtRows later adds that row and tells it again.
    if (n < 1 || static_cast<size_t>(n) > seenRows_.size()) {
        emit(ViewChange::kTally, n);
        return;
    }
    // The earlier row is kept to tell an unchanged report from a change.
    const DestinationView before = seenRows_[static_cast<size_t>(n - 1)];
    compareRow(static_cast<size_t>(n - 1), now);
    // Reported again unchanged: the panel shows it again all the same.
    if (before == now) emit(ViewChange::kTally, n);
}

// Compares in place and makes nothing: a stream looks on every turn of the loop.
void LiveDriverView::lookAtRows() {
    // When the count shrinks, rows beyond it are dropped without an event. When it grows, each new
    // row is told once as kTally.
    const auto count = static_cast<size_t>(std::max(shownCount(d_.state.destCount), 0));
    const size_t common = std::min(count, seenRows_.size());
    for (size_t i = 0; i < common; ++i) {
        const DestinationView now = destination(static_cast<int>(i + 1));
        if (!(now == seenRows_[i])) compareRow(i, now);
    }
    const size_t seen = seenRows_.size();
    seenRows_.resize(count);
    for (size_t i = seen; i < count; ++i) {
        seenRows_[i] = destination(static_cast<int>(i + 1));
        emit(ViewChange::kTally, seenRows_[i].number);
    }
}

void LiveDriverView::lookAtFacts() {
    DriverFacts now = facts();
    // New or changed slots are told first, then slots that are gone, each as kSlot with its slot
    // number.
    for (const SlotView& slot : now.slots) {
        const SlotView* before = slotNumbered(seenFacts_.slots, slot.slot);
        if (before == nullptr || !before->sameState(slot)) emit(ViewChange::kSlot, slot.slot);
    }
    for (const SlotView& slot : seenFacts_.slots)
        if (slotNumbered(now.slots, slot.slot) == nullptr) emit(ViewChange::kSlot, slot.slot);
    if (!sameModes(now, seenFacts_)) emit(ViewChange::kMode);
    if (now.commands != seenFacts_.commands || now.revertives != seenFacts_.revertives)
        emit(ViewChange::kCounters);
    // Stored only after every comparison, so each comparison uses the earlier facts.
    seenFacts_ = std::move(now);
}

void LiveDriverView::look() {
    // Only the panel listener sets this flag, for the source and destination lists. Names not yet
    // loaded are skipped, since names() will load them fresh.
    if (*listsChanged_) {
        *listsChanged_ = false;
        if (names_ && reloadNamesFromPanel()) emit(ViewChange::kNames);
    }
    // Rows are compared before facts, so destination events come before slot, mode and counter
    // events of the same look.
    lookAtRows();
    lookAtFacts();
}

}  // namespace

// The returned view uses the panel's refresh callback and must be destroyed before the driver.
std::unique_ptr<DriverView> makeDriverView(Driver& d) {
    return std::make_unique<LiveDriverView>(d);
}

}  // namespace kora

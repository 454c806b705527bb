#include "web/view_snapshot.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8_text.h"
#include "core/name_query.h"
#include "core/panel_controls.h"

namespace kora::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint64_t kSlowNameQueryMs = 1000;

// "0012: name" or "0012v: name": the number and the name.
std::optional<std::pair<int, std::string>> parseListLine(const std::string& line) {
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
    std::vector<std::string> names(static_cast<size_t>(std::max(count, 0)) + 1);
    const Control* list = panel.find(listId);
    if (list == nullptr) return names;
    for (const std::string& line : list->lines)
        if (auto parsed = parseListLine(line);
            parsed && parsed->first >= 1 && parsed->first <= count)
            names[static_cast<size_t>(parsed->first)] = parsed->second;
    return names;
}

std::string nameAt(const std::vector<std::string>& names, int number) {
    return number >= 0 && static_cast<size_t>(number) < names.size()
               ? names[static_cast<size_t>(number)]
               : std::string();
}

Json destinationObject(const DestinationRow& row, const NameLists& names, bool virtualRouting) {
    Json o = {{"number", row.number},
              {"name", utf8Text(nameAt(names.destinations, row.number))},
              {"tally", row.tally},
              {"locked", row.locked},
              {"virtual", row.isVirtual}};
    if (virtualRouting) o["virtualTally"] = row.virtualTally;
    return o;
}

std::string rowsJson(const ViewSnapshot& s) {
    Json rows = Json::array();
    for (const DestinationRow& row : s.rows)
        rows.push_back(destinationObject(row, *s.names, s.virtualRouting));
    return rows.dump();
}

std::string namesJson(const ViewSnapshot& s) {
    const int32_t fv = s.status.firstVirtual;
    Json sources = Json::array();
    for (int n = 1; n <= std::min(s.status.sources, kMaxDest); ++n)
        sources.push_back({{"number", n},
                           {"name", utf8Text(nameAt(s.names->sources, n))},
                           {"virtual", fv != 0 && n >= fv}});
    return sources.dump();
}

DestinationRow rowOf(const DeviceState& st, int n) {
    const int32_t fv = st.settings.firstVirtual;
    return DestinationRow{n, st.tally[static_cast<size_t>(n)], st.locked(n), fv != 0 && n >= fv,
                          st.virtualRoute[static_cast<size_t>(n)]};
}

std::vector<DestinationRow> destinationRows(const DeviceState& st) {
    const int count = std::min(st.destCount, kMaxDest);
    std::vector<DestinationRow> rows;
    rows.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int n = 1; n <= count; ++n) rows.push_back(rowOf(st, n));
    return rows;
}

// Whether the state's destinations differ from rows; looked at on every turn
// of the driver's loop while streams are open, so nothing is made for it.
bool rowsDiffer(const DeviceState& st, const std::vector<DestinationRow>& rows) {
    const int count = std::min(st.destCount, kMaxDest);
    if (static_cast<size_t>(std::max(count, 0)) != rows.size()) return true;
    for (int n = 1; n <= count; ++n)
        if (!(rowOf(st, n) == rows[static_cast<size_t>(n - 1)])) return true;
    return false;
}

// Two snapshots that differ in nothing but when they were taken.
bool sameFacts(DriverStatus a, const DriverStatus& b) {
    a.updated = b.updated;
    return a == b;
}

}  // namespace

// ---- names ------------------------------------------------------------------

void DeviceNames::load() {
    if (d_.env.panel.listsCreated)
        loadFromPanel();
    else
        loadFromNexus();
}

void DeviceNames::loadFromPanel() {
    const DeviceState& st = d_.state;
    sources_ = namesOfList(d_.env.panel, kCtlSourceList, std::min(st.sourceCount, kMaxDest));
    destinations_ = namesOfList(d_.env.panel, kCtlDestList, std::min(st.destCount, kMaxDest));
}

// A NEXUS that stops answering would hold the loop for seconds per name:
// after one slow query the remaining numbers go without names.
void DeviceNames::loadFromNexus() {
    const DeviceState& st = d_.state;
    bool stopped = false;
    const auto ask = [this, &stopped](NameKind kind, int count) {
        std::vector<std::string> names(static_cast<size_t>(std::max(count, 0)) + 1);
        for (int n = 1; n <= count && !stopped; ++n) {
            const uint64_t started = d_.env.host.nowMs();
            names[static_cast<size_t>(n)] = queryNexusName(d_, kind, n);
            stopped = d_.env.host.nowMs() - started >= kSlowNameQueryMs;
        }
        return names;
    };
    destinations_ = ask(NameKind::kDestination, std::min(st.destCount, kMaxDest));
    sources_ = ask(NameKind::kSource, std::min(st.sourceCount, kMaxDest));
}

bool DeviceNames::reloadFromPanel() {
    if (!d_.env.panel.listsCreated) return false;
    std::vector<std::string> oldSources = std::move(sources_);
    std::vector<std::string> oldDestinations = std::move(destinations_);
    loadFromPanel();
    return oldSources != sources_ || oldDestinations != destinations_;
}

std::string DeviceNames::source(int number) const {
    return nameAt(sources_, number);
}

std::string DeviceNames::destination(int number) const {
    return nameAt(destinations_, number);
}

// ---- snapshots and their JSON -------------------------------------------------

const std::string& ViewSnapshot::talliesJson() const {
    std::call_once(talliesOnce_, [this] { tallies_ = rowsJson(*this); });
    return tallies_;
}

const std::string& ViewSnapshot::sourcesJson() const {
    std::call_once(sourcesOnce_, [this] { sources_ = namesJson(*this); });
    return sources_;
}

std::string destinationJson(const DestinationRow& row, const NameLists& names,
                            bool virtualRouting) {
    return destinationObject(row, names, virtualRouting).dump();
}

std::string sseEvent(std::string_view name, std::string_view data) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += data;  // JSON text: never a line break
    out += "\n\n";
    return out;
}

std::string statusEvent(const DriverStatus& status, int64_t now) {
    DriverStatus shown = status;
    shown.updated = now;
    return sseEvent("status", statusJson(shown, now));
}

std::string streamOpening(const ViewSnapshot& s, int64_t now) {
    return statusEvent(s.status, now) + sseEvent("sources", s.sourcesJson()) +
           sseEvent("destinations", s.talliesJson());
}

// ---- publishing -----------------------------------------------------------------

ViewPublisher::ViewPublisher(Driver& d, StatusContext context)
    : d_(d), context_(std::move(context)), names_(d) {
    names_.load();
    nameLists_ =
        std::make_shared<const NameLists>(NameLists{names_.sources(), names_.destinations()});
    current_ = take(captureStatus(d_, context_));
}

std::shared_ptr<ViewSnapshot> ViewPublisher::take(const DriverStatus& status) const {
    auto s = std::make_shared<ViewSnapshot>();
    s->version = current_ ? current_->version + 1 : 1;
    s->status = status;
    s->virtualRouting = d_.state.virtualRouting();
    s->names = nameLists_;
    s->rows = destinationRows(d_.state);
    return s;
}

std::optional<ViewPublisher::Update> ViewPublisher::update() {
    bool renamed = false;
    if (namesDirty_) {
        namesDirty_ = false;
        if (names_.reloadFromPanel()) {
            nameLists_ = std::make_shared<const NameLists>(
                NameLists{names_.sources(), names_.destinations()});
            renamed = true;
        }
    }
    const DriverStatus status = captureStatus(d_, context_);
    const bool statusChanged = !sameFacts(status, current_->status);
    if (!renamed && !statusChanged && !rowsDiffer(d_.state, current_->rows) &&
        d_.state.virtualRouting() == current_->virtualRouting)
        return std::nullopt;

    std::shared_ptr<ViewSnapshot> next = take(status);
    std::string events;
    if (renamed && next->sourcesJson() != current_->sourcesJson())
        events += sseEvent("sources", next->sourcesJson());
    if (statusChanged) events += statusEvent(status, status.updated);
    const std::vector<std::string>& oldNames = current_->names->destinations;
    for (size_t i = 0; i < next->rows.size(); ++i) {
        const DestinationRow& row = next->rows[i];
        const bool nameChanged =
            renamed && nameAt(oldNames, row.number) != nameAt(nameLists_->destinations, row.number);
        if (i >= current_->rows.size() || !(row == current_->rows[i]) || nameChanged)
            events +=
                sseEvent("destination", destinationJson(row, *nameLists_, next->virtualRouting));
    }
    current_ = next;
    return Update{std::move(next), std::move(events)};
}

}  // namespace kora::web

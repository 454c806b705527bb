/*
 * Builds snapshots of the driver's view and their JSON, and finds what changed between them.
 * ViewPublisher subscribes to the view and notes when tallies, locks or names are told to have
 * changed. update then compares the current status, names and rows with the last snapshot, using
 * those notes to skip comparisons nothing was told of. It returns a new snapshot with a
 * server-sent event for each difference. The tallies and sources JSON of a snapshot is made once
 * each, on first request, and shared by every later reader.
 */
#include "web/view_snapshot.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8_text.h"

namespace kora::web {

namespace {

using Json = nlohmann::ordered_json;

// A negative number or one past the list gives an empty name.
std::string nameAt(const std::vector<std::string>& names, int number) {
    return number >= 0 && static_cast<size_t>(number) < names.size()
               ? names[static_cast<size_t>(number)]
               : std::string();
}

Json destinationObject(const DestinationView& row, const NameLists& names, bool virtualRouting) {
    Json o = {{"number", row.number},
              {"name", utf8Text(nameAt(names.destinations, row.number))},
              {"tally", row.tally},
              {"locked", row.locked},
              {"virtual", row.isVirtual}};
    // The virtualTally key is present only while virtual routing is on.
    if (virtualRouting) o["virtualTally"] = row.virtualTally;
    return o;
}

std::string rowsJson(const ViewSnapshot& s) {
    Json rows = Json::array();
    for (const DestinationView& row : s.rows)
        rows.push_back(destinationObject(row, *s.names, s.virtualRouting));
    return rows.dump();
}

std::string namesJson(const ViewSnapshot& s) {
    const int32_t fv = s.status.firstVirtual;
    Json sources = Json::array();
    // Sources run from 1 to the status's count, capped at kMaxDest, so source 0 is not listed;
    // with firstVirtual 5, sources 5 and up are marked virtual, and with 0 none are.
    for (int n = 1; n <= std::min(s.status.sources, kMaxDest); ++n)
        sources.push_back({{"number", n},
                           {"name", utf8Text(nameAt(s.names->sources, n))},
                           {"virtual", fv != 0 && n >= fv}});
    return sources.dump();
}

// Two snapshots that differ in nothing but when they were taken.
bool sameFacts(DriverStatus a, const DriverStatus& b) {
    // The copy takes b's updated time, so only the other fields decide.
    a.updated = b.updated;
    return a == b;
}

}  // namespace

// ---- snapshots and their JSON -------------------------------------------------

const std::string& ViewSnapshot::talliesJson() const {
    // call_once has the first caller, on any thread, build the text while others wait; later calls
    // return the same string.
    std::call_once(talliesOnce_, [this] { tallies_ = rowsJson(*this); });
    return tallies_;
}

const std::string& ViewSnapshot::sourcesJson() const {
    std::call_once(sourcesOnce_, [this] { sources_ = namesJson(*this); });
    return sources_;
}

std::string destinationJson(const DestinationView& row, const NameLists& names,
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
    // The event shows its updated time as now.
    shown.updated = now;
    return sseEvent("status", statusJson(shown, now));
}

std::string streamOpening(const ViewSnapshot& s, int64_t now) {
    return statusEvent(s.status, now) + sseEvent("sources", s.sourcesJson()) +
           sseEvent("destinations", s.talliesJson());
}

// ---- publishing -----------------------------------------------------------------

ViewPublisher::ViewPublisher(DriverView& view, StatusContext context)
    : view_(view), context_(std::move(context)) {
    // The callback captures this; the destructor unsubscribes it.
    subscription_ = view_.subscribe([this](const ViewEvent& event) { heard(event); });
    // current_ is still null during this take, so the first snapshot gets version 1.
    current_ = take(captureStatus(view_, context_));
}

ViewPublisher::~ViewPublisher() {
    view_.unsubscribe(subscription_);
}

void ViewPublisher::heard(const ViewEvent& event) {
    // Lock changes count as row changes along with tallies; other changes set nothing here.
    if (event.change == ViewChange::kTally || event.change == ViewChange::kLock) rowsTold_ = true;
    if (event.change == ViewChange::kNames) namesTold_ = true;
}

// Whether the destinations differ from the snapshot's; looked at only after
// the view told of a change, so nothing is made for it.
bool ViewPublisher::rowsDiffer(int32_t destinations) const {
    const std::vector<DestinationView>& rows = current_->rows;
    // The destination count, clamped to 0..kMaxDest, is compared with the row count first, so a
    // change of size is found even when nothing was told; for example, -3 clamps to 0.
    if (static_cast<size_t>(std::clamp(destinations, 0, kMaxDest)) != rows.size()) return true;
    if (!rowsTold_) return false;
    for (const DestinationView& row : rows)
        if (!(view_.destination(row.number) == row)) return true;
    return false;
}

std::shared_ptr<ViewSnapshot> ViewPublisher::take(const DriverStatus& status) const {
    auto s = std::make_shared<ViewSnapshot>();
    s->version = current_ ? current_->version + 1 : 1;
    s->status = status;
    s->virtualRouting = status.firstVirtual != 0;
    s->names = view_.names();
    s->rows = view_.destinations();
    return s;
}

std::optional<ViewPublisher::Update> ViewPublisher::update() {
    view_.look();
    const bool renamed = namesTold_ && view_.names() != current_->names;
    const DriverStatus status = captureStatus(view_, context_);
    const bool statusChanged = !sameFacts(status, current_->status);
    const bool rowsChanged =
        rowsDiffer(status.destinations) || (status.firstVirtual != 0) != current_->virtualRouting;
    // The notes are cleared whether or not a snapshot is made, so the next update weighs only what
    // is told after this one.
    namesTold_ = false;
    rowsTold_ = false;
    if (!renamed && !statusChanged && !rowsChanged) return std::nullopt;

    std::shared_ptr<ViewSnapshot> next = take(status);
    const NameLists& names = *next->names;
    std::string events;
    // A sources event goes out only when the sources text itself differs, so renaming destinations
    // alone sends none.
    if (renamed && next->sourcesJson() != current_->sourcesJson())
        events += sseEvent("sources", next->sourcesJson());
    if (statusChanged) events += statusEvent(status, status.updated);
    const std::vector<std::string>& oldNames = current_->names->destinations;
    for (size_t i = 0; i < next->rows.size(); ++i) {
        const DestinationView& row = next->rows[i];
        const bool nameChanged =
            renamed && nameAt(oldNames, row.number) != nameAt(names.destinations, row.number);
        // Rows are compared by position: rows past the old count are always sent, and rows lost
        // when the count shrank send no event.
        if (i >= current_->rows.size() || !(row == current_->rows[i]) || nameChanged)
            events += sseEvent("destination", destinationJson(row, names, next->virtualRouting));
    }
    // current_ is replaced before returning, so the next update compares against this snapshot.
    current_ = next;
    return Update{std::move(next), std::move(events)};
}

}  // namespace kora::web

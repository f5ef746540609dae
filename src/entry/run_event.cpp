/*
 * Turns the end of a run into one event log entry. KindOf reduces the two outcomes to the event's
 * identifier, and ReportRunEvent sends it with a type drawn from the level and seven strings drawn
 * from the RunEnd.
 */
#include "entry/run_event.h"

#include <array>

namespace carryover {

namespace {

WORD EventType(TraceLevel level) {
    switch (level) {
    case ERR:
        return EVENTLOG_ERROR_TYPE;
    case WRN:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}

// Closes the source on every way out.
class EventSourceHandle {
  public:
    EventSourceHandle() : handle_(RegisterEventSourceW(nullptr, kEventSource)) {}
    ~EventSourceHandle() {
        if (handle_)
            DeregisterEventSource(handle_);
    }
    // A copy would deregister the same handle a second time.
    EventSourceHandle(const EventSourceHandle&) = delete;
    EventSourceHandle& operator=(const EventSourceHandle&) = delete;

    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

} // namespace

RunKind KindOf(bool backup, const Outcome& folder, const Outcome& date) {
    // The first match wins, so the order is the ranking: a folder at risk beside a date set aside
    // gives kLeftAtRisk.
    if (folder.AtRisk() || date.AtRisk())
        return kLeftAtRisk;
    if (folder.setAside || date.setAside)
        return kCarriedWithCopyAside;
    // Both parts must be empty-handed: a backup with no folder but a saved date is kSaved.
    if (folder.nothingThere && date.nothingThere)
        return kNothingToDo;
    return backup ? kSaved : kRestored;
}

void ReportRunEvent(const RunEnd& end) {
    const std::wstring code = std::to_wstring(end.exitCode);
    const std::wstring version = L"" CARRYOVER_VERSION;
    std::wstring description = end.text + L"\r\nExit code: " + code + L"\r\ncarryover " + version;
    if (!end.installation.empty())
        description += L"\r\nInstallation: " + end.installation;
    // The installation's id comes last: a query that reads the first six finds them where they
    // always were.
    const std::array<LPCWSTR, 7> strings = {
        description.c_str(), end.text.c_str(), end.dataFolder.c_str(),  end.backupFolder.c_str(),
        code.c_str(),        version.c_str(),  end.installation.c_str()};
    EventSourceHandle source;
    if (!source.get())
        return;
    // The strings are only pointers into `end` and the locals above, which must live until this
    // call returns. Empty ones are still passed, so each keeps its position.
    ReportEventW(source.get(), EventType(end.level), 0, end.kind, nullptr,
                 static_cast<WORD>(strings.size()), 0, const_cast<LPCWSTR*>(strings.data()),
                 nullptr);
}

} // namespace carryover

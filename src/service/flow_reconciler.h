#pragma once
// Puts back what the switches lost.
//
// A switch forgets its entries when Open vSwitch restarts, and a controller
// that restarts may bring switches back empty; the flow records are the
// lasting copy. The reconciler compares, switch by switch, the entries under
// the agent's cookies with the records of that switch and installs again
// every recorded entry the switch lacks, as recorded; the recorded meters
// the switch lacks go first, since the QoS entries need them. The records
// of a cut-off guest are left alone, and so are those of a guest that is
// not defined on this host (deleted or moved away): its entries are never
// put back.
//
// It deletes only what a guest that left this host could not take with it:
// the entries of records marked to withdraw (flow_withdrawals.h) go first,
// then those records. An entry under the agent's cookies without a record
// is only reported in the log.
//
// Between passes, at every look at the switch list, it runs the poll hook it
// was given (the installation of NICs that wait for their port).
//
// It runs for a switch as soon as the controller lists it again after an
// absence, or reports fewer entries on it than at the last look (a switch
// daemon restarted between two looks comes back with almost none): the
// controller's switch list and each switch's entry count are read every
// `switchPoll`. And it runs for every listed switch once per `interval`. A pass looks at the switch and
// its records while no other step is halfway between a switch and its
// records: it holds the process's shutdown gate alone for its duration.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "model/records.h"
#include "utils/db/database.h"
#include "utils/network/ryu_client.h"

namespace vantrel::service {

struct ReconcileOptions {
    // Every switch once per interval; zero turns the reconciler off.
    std::chrono::milliseconds interval = std::chrono::seconds(60);
    // How often the controller's switch list is read; zero: only the interval.
    std::chrono::milliseconds switchPoll = std::chrono::seconds(2);
    // How long a pass waits for steps in flight before it tries again later.
    std::chrono::milliseconds holdWait = std::chrono::seconds(5);
};

struct ReconcileReport {
    size_t metersMissing = 0;    // recorded meters the switch lacked (installed first)
    size_t metersInstalled = 0;
    size_t recorded = 0;     // distinct recorded entries of the switch (cut-off guests' left out)
    size_t missing = 0;      // of those, the switch lacked
    size_t installed = 0;    // posted again with success
    size_t unrecorded = 0;   // entries under the agent's cookies without a record
    size_t unreadable = 0;   // records whose texts do not parse (skipped)
    size_t withdrawn = 0;    // records marked to withdraw whose entries were removed (records gone)
    size_t notDefined = 0;   // missing entries of guests not defined here (not installed)
};

// The numbers of the guests defined on this host.
using DefinedGuests = std::function<Result<std::set<uint64_t>>()>;

class FlowReconciler {
public:
    // `definedGuests` is asked only when a switch lacks entries of guests.
    // `onPoll` (may be empty) runs at every look at the switch list, also
    // when the interval is zero and only the polls run.
    FlowReconciler(std::shared_ptr<db::Database> db, std::shared_ptr<utils::RyuClient> ryu, DefinedGuests definedGuests,
                   ReconcileOptions options, std::function<void()> onPoll = {});
    ~FlowReconciler();
    FlowReconciler(const FlowReconciler&) = delete;
    FlowReconciler& operator=(const FlowReconciler&) = delete;

    // Starts the background passes (none when the interval is zero) and the
    // polls (none when there is no poll hook and the interval is zero).
    void Start();
    // Ends them; a pass in progress finishes first.
    void Stop();

    // One pass over switch `dpid`. Errors: the switch's or the database's,
    // "交换机 <dpid> 正有流表变更，稍后再核对" when steps in flight did not end
    // within the hold wait, "服务正在关闭" once the process is ending; when
    // the defined guests cannot be read the pass puts back everything but
    // guests' entries and fails with "交换机 <dpid> 的虚拟机流表未恢复: <cause>".
    Result<ReconcileReport> ReconcileSwitch(uint64_t dpid);

private:
    void run();
    Status reinstallMeters(uint64_t dpid, ReconcileReport& report);
    void withdraw(uint64_t dpid, const std::vector<model::FlowRecord>& records, const std::set<uint64_t>& marked,
                  ReconcileReport& report);

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<utils::RyuClient> ryu_;
    const DefinedGuests definedGuests_;
    const ReconcileOptions options_;
    const std::function<void()> onPoll_;
    // Per switch, the guests last reported as not defined (logged on change).
    std::map<uint64_t, std::set<uint64_t>> notDefinedLogged_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantrel::service

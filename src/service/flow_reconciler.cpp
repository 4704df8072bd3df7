#include "service/flow_reconciler.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "model/flow_parse.h"
#include "model/meter.h"
#include "utils/network/cutoff_records.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"
#include "utils/network/switch_flows.h"
#include "utils/network/switch_queries.h"

namespace vantrel::service {

namespace {

// Unrecorded entries named one by one in the log; the rest are counted.
constexpr size_t kListedUnrecorded = 5;

}  // namespace

FlowReconciler::FlowReconciler(std::shared_ptr<db::Database> db, std::shared_ptr<utils::RyuClient> ryu,
                               ReconcileOptions options)
    : db_(std::move(db)), ryu_(std::move(ryu)), options_(options) {}

FlowReconciler::~FlowReconciler() { Stop(); }

void FlowReconciler::Start() {
    if (options_.interval.count() <= 0 || thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void FlowReconciler::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Result<ReconcileReport> FlowReconciler::ReconcileSwitch(uint64_t dpid) {
    auto hold = ProcessShutdownGate().HoldAlone(options_.holdWait);
    if (!hold) return Failf("交换机 {} 正有流表变更，稍后再核对", dpid);

    auto cutOff = utils::CutOffGuests(*db_);
    if (!cutOff) return Fail(cutOff.error());
    auto records = utils::GetFlowRecordsByDpid(*db_, dpid);
    if (!records) return Fail(records.error());
    auto present = utils::GetSwitchFlows(*ryu_, dpid);
    if (!present) return Fail(present.error());

    ReconcileReport report;
    if (auto st = reinstallMeters(dpid, report); !st) return Fail(st.error());

    std::map<std::string, const model::FlowRecord*> wanted;
    for (const auto& rec : *records) {
        if (rec.KvmId != 0 && cutOff->count(rec.KvmId)) continue;
        auto id = utils::RecordIdentity(rec);
        if (!id) {
            ++report.unreadable;
            log::Printf("⚠️ 流表记录无法解析，跳过自愈 (ID: {}): {}", rec.ID, id.error().text());
            continue;
        }
        wanted.emplace(std::move(*id), &rec);
    }
    report.recorded = wanted.size();

    std::vector<std::string> unrecorded;
    for (const auto& f : *present) {
        if (!model::IsAgentCookie(f.cookie)) continue;
        const auto id = utils::FlowIdentity(f.cookie, f.table, f.priority, f.match);
        if (wanted.erase(id) == 0) unrecorded.push_back(id);
    }
    // What is left of the wanted entries is what the switch lacks.
    report.missing = wanted.size();
    report.unrecorded = unrecorded.size();
    std::vector<model::FlowEntry> entries;
    std::vector<uint64_t> ids;
    for (const auto& [id, rec] : wanted) {
        auto entry = model::FlowEntryOfRecord(*rec);
        if (!entry) {
            ++report.unreadable;
            log::Printf("⚠️ {}", entry.error().text());
            continue;
        }
        entries.push_back(std::move(*entry));
        ids.push_back(rec->ID);
    }
    // A switch that lost its entries drops the traffic they admitted; the
    // order they come back in cannot admit anything more than the whole set.
    const auto started = std::chrono::steady_clock::now();
    const auto results = ryu_->SendFlowsToRyu("/add", entries);
    bool logged = false;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            ++report.installed;
        } else if (!logged) {
            // The first failure in entry order is a post that failed; the
            // rest of the batch was not sent after it.
            logged = true;
            log::Printf("❌ 交换机 {} 流表自愈下发失败 (记录 ID: {}): {}", dpid, ids[i], results[i].error().text());
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    if (report.missing > 0)
        log::Printf("🩹 交换机 {} 缺少 {} 条已记录的流表，已重新下发 {} 条 (用时 {} ms)", dpid, report.missing,
                    report.installed, took.count());
    if (!unrecorded.empty()) {
        std::string listed;
        for (size_t i = 0; i < unrecorded.size() && i < kListedUnrecorded; ++i) listed += "\n    " + unrecorded[i];
        log::Printf("⚠️ 交换机 {} 上有 {} 条本机 Cookie 的流表没有记录 (未删除):{}{}", dpid, unrecorded.size(), listed,
                    unrecorded.size() > kListedUnrecorded ? "\n    ..." : "");
    }
    return report;
}

Status FlowReconciler::reinstallMeters(uint64_t dpid, ReconcileReport& report) {
    auto recorded = utils::GetAllMetersFromDb(*db_);
    if (!recorded) return Fail(recorded.error());
    bool any = false;
    for (const auto& m : *recorded) any = any || m.DPID == dpid;
    if (!any) return {};
    auto present = utils::GetSwitchMeterIds(*ryu_, dpid);
    if (!present) return Fail(present.error());
    for (const auto& m : *recorded) {
        if (m.DPID != dpid || present->count(m.MeterID)) continue;
        ++report.metersMissing;
        if (auto st = ryu_->SendMeterToRyu("/add", model::BuildMeterEntry(dpid, m.MeterID, m.Rate, m.BurstSize)); !st) {
            log::Printf("❌ 交换机 {} Meter 自愈下发失败 (MeterID: {}): {}", dpid, m.MeterID, st.error().text());
            continue;
        }
        ++report.metersInstalled;
    }
    if (report.metersMissing > 0)
        log::Printf("🩹 交换机 {} 缺少 {} 个已记录的 Meter，已重新下发 {} 个", dpid, report.metersMissing,
                    report.metersInstalled);
    return {};
}

void FlowReconciler::run() {
    using Clock = std::chrono::steady_clock;
    const auto poll = options_.switchPoll.count() > 0 ? std::min(options_.switchPoll, options_.interval)
                                                      : options_.interval;
    auto nextFull = Clock::now() + options_.interval;
    std::set<uint64_t> listed;                // switches the controller listed at the last poll
    std::set<uint64_t> pending;               // switches whose pass could not run yet
    std::map<uint64_t, uint64_t> lastCounts;  // entries each switch held at the last look
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, poll, [this] { return stopping_; })) return;
        }
        auto switches = utils::GetConnectedSwitches(*ryu_);
        if (!switches) {
            // The controller is away: every switch counts as back when it answers again.
            listed.clear();
            lastCounts.clear();
            continue;
        }
        const std::set<uint64_t> now(switches->begin(), switches->end());
        const bool full = Clock::now() >= nextFull;
        if (full) nextFull = Clock::now() + options_.interval;
        for (uint64_t dpid : now) {
            const char* why = full ? "定期核对" : pending.count(dpid) ? "重试" : nullptr;
            if (!listed.count(dpid)) why = "交换机重新连接";
            // A switch that lost entries since the last look (a restarted
            // daemon reconnects faster than the list is read).
            if (auto count = utils::GetSwitchFlowCount(*ryu_, dpid); count) {
                auto last = lastCounts.find(dpid);
                if (!why && last != lastCounts.end() && *count < last->second) why = "交换机流表减少";
                lastCounts[dpid] = *count;
            }
            if (!why) continue;
            auto r = ReconcileSwitch(dpid);
            if (r) {
                pending.erase(dpid);
                // The pass's own additions are not a change to compare with.
                if (auto count = utils::GetSwitchFlowCount(*ryu_, dpid); count) lastCounts[dpid] = *count;
            } else if (pending.insert(dpid).second) {
                // Logged once; the switch is tried again at every poll.
                log::Printf("⚠️ 核对交换机 {} 流表失败 ({}): {}", dpid, why, r.error().text());
            }
        }
        listed = now;
        std::erase_if(pending, [&](uint64_t d) { return !now.count(d); });
        std::erase_if(lastCounts, [&](const auto& c) { return !now.count(c.first); });
    }
}

}  // namespace vantrel::service

#include "service/flow_reconciler.h"

#include <map>
#include <optional>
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
#include "utils/network/flow_withdrawals.h"
#include "utils/network/meter_records.h"
#include "utils/network/switch_flows.h"
#include "utils/network/switch_queries.h"

namespace vantrel::service {

namespace {

// Unrecorded entries named one by one in the log; the rest are counted.
constexpr size_t kListedUnrecorded = 5;

}  // namespace

FlowReconciler::FlowReconciler(std::shared_ptr<db::Database> db, std::shared_ptr<utils::RyuClient> ryu,
                               DefinedGuests definedGuests, ReconcileOptions options, std::function<void()> onPoll)
    : db_(std::move(db)),
      ryu_(std::move(ryu)),
      definedGuests_(std::move(definedGuests)),
      options_(options),
      onPoll_(std::move(onPoll)) {}

FlowReconciler::~FlowReconciler() { Stop(); }

void FlowReconciler::Start() {
    const bool passes = options_.interval.count() > 0;
    const bool polls = onPoll_ && options_.switchPoll.count() > 0;
    if ((!passes && !polls) || thread_.joinable()) return;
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

void FlowReconciler::withdraw(uint64_t dpid, const std::vector<model::FlowRecord>& records,
                              const std::set<uint64_t>& marked, ReconcileReport& report) {
    // Per cookie: when every record of it on this switch is marked, the
    // guest left this host, and its whole cookie goes as its deletion meant;
    // otherwise (a new guest of the same number has entries) only the
    // marked entries go, one by one.
    std::map<uint64_t, std::vector<const model::FlowRecord*>> byCookie;
    std::set<uint64_t> live;
    for (const auto& rec : records) {
        if (marked.count(rec.ID))
            byCookie[rec.Cookie].push_back(&rec);
        else
            live.insert(rec.Cookie);
    }
    for (const auto& [cookie, recs] : byCookie) {
        std::vector<uint64_t> done;
        if (!live.count(cookie)) {
            const nlohmann::json payload = {{"cookie", cookie},
                                            {"cookie_mask", model::kExactCookieMask},
                                            {"dpid", dpid},
                                            {"table_id", model::kAllTables}};
            if (auto st = ryu_->SendFlowToRyu("/delete", payload); !st) {
                log::Printf("❌ 交换机 {} 撤除待撤除流表失败 (Cookie: {}): {}", dpid, cookie, st.error().text());
                continue;
            }
            for (const auto* rec : recs) done.push_back(rec->ID);
        } else {
            for (const auto* rec : recs) {
                auto entry = model::FlowEntryOfRecord(*rec);
                if (!entry) {
                    // Nothing can be posted for it: the record goes, its
                    // entry (if any) is reported as unrecorded from now on.
                    log::Printf("⚠️ {}", entry.error().text());
                    done.push_back(rec->ID);
                    continue;
                }
                entry->CookieMask = model::kExactCookieMask;
                if (auto st = ryu_->SendFlowToRyu("/delete_strict", *entry); !st) {
                    log::Printf("❌ 交换机 {} 撤除待撤除流表失败 (记录 ID: {}): {}", dpid, rec->ID, st.error().text());
                    continue;
                }
                done.push_back(rec->ID);
            }
        }
        if (done.empty()) continue;
        if (auto st = utils::DeleteWithdrawnRecords(*db_, done); !st) {
            log::Printf("❌ 删除已撤除流表的记录失败 (交换机 {}): {}", dpid, st.error().text());
            continue;
        }
        report.withdrawn += done.size();
        log::Printf(
            "🧹 交换机 {} 上已撤除 {} 条已离开本机的虚拟机流表 (KVM ID: {})，记录已删除",
            dpid, done.size(), recs.front()->KvmId);
    }
}

Result<ReconcileReport> FlowReconciler::ReconcileSwitch(uint64_t dpid) {
    auto hold = ProcessShutdownGate().HoldAlone(options_.holdWait);
    if (!hold) return Failf("交换机 {} 正有流表变更，稍后再核对", dpid);

    auto cutOff = utils::CutOffGuests(*db_);
    if (!cutOff) return Fail(cutOff.error());
    auto records = utils::GetFlowRecordsByDpid(*db_, dpid);
    if (!records) return Fail(records.error());
    auto marked = utils::WithdrawnRecordIds(*db_);
    if (!marked) return Fail(marked.error());
    auto present = utils::GetSwitchFlows(*ryu_, dpid);
    if (!present) return Fail(present.error());

    ReconcileReport report;
    withdraw(dpid, *records, *marked, report);
    if (auto st = reinstallMeters(dpid, report); !st) return Fail(st.error());

    std::map<std::string, const model::FlowRecord*> wanted;
    // Entries that are recorded but not to be installed now: not missed,
    // and not "unrecorded" either while the switch still holds them.
    std::set<std::string> leftAlone;
    for (const auto& rec : *records) {
        auto id = utils::RecordIdentity(rec);
        if (!id) {
            ++report.unreadable;
            log::Printf("⚠️ 流表记录无法解析，跳过自愈 (ID: {}): {}", rec.ID, id.error().text());
            continue;
        }
        if (marked->count(rec.ID) || (rec.KvmId != 0 && cutOff->count(rec.KvmId))) {
            leftAlone.insert(std::move(*id));
            continue;
        }
        wanted.emplace(std::move(*id), &rec);
    }
    report.recorded = wanted.size();

    std::vector<std::string> unrecorded;
    for (const auto& f : *present) {
        if (!model::IsAgentCookie(f.cookie)) continue;
        const auto id = utils::FlowIdentity(f.cookie, f.table, f.priority, f.match);
        if (wanted.erase(id) == 0 && !leftAlone.count(id)) unrecorded.push_back(id);
    }
    // What is left of the wanted entries is what the switch lacks. A
    // guest's entries go back only while the guest is defined here.
    std::optional<Error> unchecked;
    std::set<uint64_t> notDefined;
    bool guestsMissing = false;
    for (const auto& [id, rec] : wanted) guestsMissing = guestsMissing || rec->KvmId != 0;
    if (guestsMissing) {
        auto defined = definedGuests_ ? definedGuests_() : Result<std::set<uint64_t>>(Fail("无法读取本机虚拟机列表"));
        for (auto it = wanted.begin(); it != wanted.end();) {
            const uint64_t kvm = it->second->KvmId;
            if (kvm == 0 || (defined && defined->count(kvm))) {
                ++it;
                continue;
            }
            if (defined) notDefined.insert(kvm);
            ++report.notDefined;
            it = wanted.erase(it);
        }
        if (!defined) unchecked = defined.error();
    }
    if (!notDefined.empty() && notDefinedLogged_[dpid] != notDefined) {
        std::string ids;
        for (uint64_t k : notDefined) ids += (ids.empty() ? "" : ", ") + std::to_string(k);
        log::Printf(
            "⚠️ 交换机 {} 缺少的流表中有 {} 条属于本机未定义的虚拟机 (KVM ID: "
            "{})，不予恢复",
            dpid, report.notDefined, ids);
    }
    notDefinedLogged_[dpid] = notDefined;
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
    }  // A switch that lost its entries drops the traffic they admitted; the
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
    if (unchecked) return Fail(unchecked->wrap(fmt::format("交换机 {} 的虚拟机流表未恢复: ", dpid)));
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
    const bool passes = options_.interval.count() > 0;
    const auto poll = options_.switchPoll.count() <= 0 ? options_.interval
                      : passes                         ? std::min(options_.switchPoll, options_.interval)
                                                       : options_.switchPoll;
    auto nextFull = Clock::now() + options_.interval;
    std::set<uint64_t> listed;                // switches the controller listed at the last poll
    std::set<uint64_t> pending;               // switches whose pass could not run yet
    std::map<uint64_t, uint64_t> lastCounts;  // entries each switch held at the last look
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, poll, [this] { return stopping_; })) return;
        }
        if (onPoll_) {
            try {
                onPoll_();
            } catch (const std::exception& e) {
                log::Printf("⚠️ 流表核对轮询任务异常: {}", e.what());
            }
        }
        if (!passes) continue;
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

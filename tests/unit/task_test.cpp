// Task records and the registry.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "../support/log_capture.h"
#include "core/crypto.h"
#include "model/task.h"
#include "service/general_service.h"

namespace vantrel {
namespace {

// The registry's disk tasks are not used here.
const disk::DiskTools kNoDisks;

using namespace std::chrono_literals;
using model::Json;

// Gives a registry a clock that the test moves by hand: the counter holds seconds past a fixed
// base, so storing 121 means 121 s after the start. The clean-up thread is off, so records expire
// when the test calls CleanupExpired. The lambda shares ownership of the counter, which therefore
// lives as long as the options or a copy of them.
service::GeneralService::Options manualClock(std::shared_ptr<std::atomic<int64_t>> seconds) {
    service::GeneralService::Options o;
    o.startCleanupLoop = false;
    o.clock = [seconds] { return SystemTime{} + std::chrono::seconds(seconds->load()) + 1700000000s; };
    return o;
}

TEST(TaskRecord, CommonKeysOrderAndOmission) {
    model::TaskInfo t("id-1", model::kTaskRunning, SystemTime{} + 1700000000s + 120ms);
    Json j = t.ToJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys are compared in iteration order, which is not alphabetical here, so the JSON type
    // has to keep insertion order. The empty error and the unset finish time leave no key at all.
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "status", "created_at"}));
    // Fraction trimmed of trailing zeros, local offset or Z.
    EXPECT_TRUE(std::regex_match(j["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12(Z|[+-]\d\d:\d\d))")))
        << j["created_at"];

    t.Status = model::kTaskFailed;
    t.ErrorMsg = "boom";
    t.UpdateFinishTime(SystemTime{} + 1700000001s);
    j = t.ToJson();
    keys.clear();
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "status", "error_msg", "created_at", "finished_at"}));
    // A finish time on a whole second carries no fraction, not even ".0".
    EXPECT_EQ(j["finished_at"].get<std::string>().find('.'), std::string::npos);
}

TEST(TaskRecord, FamilyKeys) {
    model::CreateVMTask c("c", model::kTaskSuccess, SystemTime{} + 1700000000s);
    c.Info.Name = "kvm7";
    c.Info.Status = "running";
    c.Info.Disk_gb = {{"vda", 20}};
    Json j = c.ToJson();
    // Two keys differ in case alone: "status" is the state of the task, "Status" that of the
    // guest. Merging them would lose one.
    EXPECT_EQ(j["status"], "SUCCESS");
    EXPECT_EQ(j["Status"], "running");
    EXPECT_EQ(j["Disk_gb"]["vda"], 20);

    model::VmActionTask a("a", model::kTaskRunning, SystemTime{});
    a.Action = "start";
    a.KvmNameList = {"kvm1"};
    // An empty error map is left out of the JSON and appears with its first entry.
    EXPECT_FALSE(a.ToJson().contains("err_map"));
    a.ErrMap["kvm1"] = "x";
    EXPECT_EQ(a.ToJson()["err_map"]["kvm1"], "x");

    model::DeleteVMTask d("d", model::kTaskFailed, SystemTime{});
    d.ErrorMsg = "common";
    d.DeleteErrorMsg = "own";
    // The common error and the family's own one go out under separate keys, so neither overwrites
    // the other.
    EXPECT_EQ(d.ToJson()["error_msg"], "common");
    EXPECT_EQ(d.ToJson()["ErrorMsg"], "own");

    // A snapshot creation lists no disks: the key is there, null.
    model::SnapshotTask s("s", model::kTaskSuccess, SystemTime{});
    s.VmName = "kvm7";
    Json sj = s.ToJson();
    EXPECT_EQ(sj["vm_name"], "kvm7");
    EXPECT_EQ(sj["include_memory"], false);
    EXPECT_EQ(sj["memory_path"], "");
    EXPECT_EQ(sj["description"], "");
    ASSERT_TRUE(sj.contains("disk_snapshots"));
    EXPECT_TRUE(sj["disk_snapshots"].is_null()) << sj.dump();
    s.DiskSnapshots.push_back({"/g/kvm7/system.qcow2", "/g/kvm7/system@s1.qcow2", "Local"});
    EXPECT_EQ(s.ToJson()["disk_snapshots"][0]["target_snap_path"], "/g/kvm7/system@s1.qcow2");

    model::ImageTaskInfo i("i", model::kTaskRunning, SystemTime{});
    i.Percentage = 50;
    // A whole percentage must print as 50 and not 50.0. Both searches then find the same position;
    // with "50.0" the first would find nothing and the positions would differ.
    EXPECT_EQ(i.ToJson().dump().find("\"percentage\":50,"), i.ToJson().dump().find("\"percentage\""));
    EXPECT_FALSE(i.ToJson().contains("phase"));
    i.Percentage = 12.5;
    EXPECT_EQ(i.ToJson()["percentage"], 12.5);
}

TEST(Registry, FinishTimeSetOnceAndExpiry) {
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    test::LogCapture logs;
    service::GeneralService reg(kNoDisks, manualClock(now));

    model::TaskInfo t("t1", model::kTaskRunning, reg.Now());
    // SaveTask works on the caller's record as well: it fills in FinishedAt there once the status
    // is a finished one, and leaves it unset while the task runs.
    reg.SaveTask("t1", t);
    EXPECT_FALSE(t.FinishedAt);

    t.Status = model::kTaskFailed;
    reg.SaveTask("t1", t);
    const auto first = t.FinishedAt;
    ASSERT_TRUE(first);
    *now = 30;
    // Saving again 30 s later must not move the finish time, or repeated saves would keep putting
    // off the expiry.
    reg.SaveTask("t1", t);
    EXPECT_EQ(t.FinishedAt, first);

    model::TaskInfo running("t2", model::kTaskRunning, reg.Now());
    reg.SaveTask("t2", running);

    *now = 120;  // exactly 120 s after finishing: kept
    // The default expiry applies, as manualClock sets none. The task finished at 0, so its age is
    // now exactly 120 s; the limit has to be exceeded, which happens at 121.
    reg.CleanupExpired(reg.Now());
    EXPECT_TRUE(reg.GetTaskStatus("t1"));
    *now = 121;
    reg.CleanupExpired(reg.Now());
    auto gone = reg.GetTaskStatus("t1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "未找到该任务ID");
    EXPECT_TRUE(logs.contains("清理过期任务: t1"));

    *now = 3600;  // running for an hour: still there
    reg.CleanupExpired(reg.Now());
    // Age is counted from the finish time, and t2 has none, so it stays however old it gets.
    EXPECT_TRUE(reg.GetTaskStatus("t2"));
}

TEST(Registry, CleanupLoopRunsOnItsInterval) {
    service::GeneralService::Options o;
    o.cleanupInterval = 20ms;
    // With no expiry time, a finished task is due as soon as the clock has moved past its finish,
    // so the loop's interval decides when it goes.
    o.expiry = 0ms;
    service::GeneralService reg(kNoDisks, o);
    model::TaskInfo t("x", model::kTaskSuccess, reg.Now());
    reg.SaveTask("x", t);
    std::this_thread::sleep_for(10ms);
    // Polls for up to about two seconds and stops early once the record is gone, which tolerates a
    // slow machine better than one fixed sleep.
    for (int i = 0; i < 200 && reg.GetTaskStatus("x"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(reg.GetTaskStatus("x"));
}

// The writer keeps changing its own record while this thread serialises what the registry returns.
// That works if the returned record shares no containers with the owner's; otherwise ToJson would
// race with push_back.
TEST(Registry, ReadersSeeWholeRecordsWhileOwnerWrites) {
    service::GeneralService reg(kNoDisks, service::GeneralService::Options{.startCleanupLoop = false});
    model::VmActionTask owner("t", model::kTaskRunning, reg.Now());
    reg.SaveTask("t", owner);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Each round adds one name and one map entry before saving, so a whole record has as
            // many errors as names. A half-updated one would show different counts.
            owner.KvmNameList.push_back("kvm" + std::to_string(i));
            owner.ErrMap["kvm" + std::to_string(i)] = std::string(i % 50, 'e');
            reg.SaveTask("t", owner);
        }
        stop = true;
    });
    size_t lastSize = 0;
    while (!stop) {
        auto rec = reg.GetTaskStatus("t");
        ASSERT_TRUE(rec);
        Json j = (*rec)->ToJson();
        const size_t n = j["kvm_name_list"].size();
        EXPECT_GE(n, lastSize);  // never goes back
        // The record saved before the first round has no names, and an empty err_map is left out
        // of the JSON, so there is nothing to compare yet.
        if (n) {
            EXPECT_EQ(j["err_map"].size(), n);
        }
        lastSize = n;
    }
    writer.join();
}

TEST(TaskId, Version4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = crypto::NewUuidV4();
        ASSERT_TRUE(id);
        // The third group must start with the version digit 4, and the fourth with 8, 9, a or b,
        // the digits whose top two bits are the variant 10.
        EXPECT_TRUE(
            std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        seen.insert(*id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 1000 entries.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vantrel

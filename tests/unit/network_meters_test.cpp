// Meters and QoS entries of the network service against a stand-in
// controller that models the switch's meter table, and the arithmetic of
// libvirt's NIC shaping.

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "model/meter.h"
#include "service/network_service.h"
#include "utils/db/init.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/bandwidth.h"
#include "utils/libvirt/connection.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"
#include "utils/seed/cloud_init.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Exercises meters and QoS entries end to end, with the controller double playing a switch that
// can refuse a meter although the HTTP call succeeded. A post from the service reaches the hook
// set in SetUp, which changes the meters map, and publish() turns that map into the reply for
// /stats/meterconfig/2. The service reads this reply to learn whether a meter took effect before
// it writes a record. The hook and the tests share the map under mu. Tests steer the switch
// through rejectMeters and putOnSwitch; the shaping test at the end stands alone and checks
// arithmetic.
class NetworkMetersTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        service::NetOpsOptions ops;
        // A refused meter is noticed when this wait runs out, so it sets how long the refusal
        // tests take. Polling every 20 ms gives about 15 looks at the switch within it.
        ops.meterWait = std::chrono::milliseconds(300);
        ops.pollInterval = std::chrono::milliseconds(20);
        svc = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), hypervisor, seeds, 4096,
            ops);
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"kvm5-2.0","port_no":7}])");
        // The switch: meters of DPID 2, changed by the posts the way the
        // switch would (a rejected meter never shows).
        ctl.SetPostHook([this](const std::string& path, const std::string& body) {
            // The change to the map and its publication happen under one lock, so onSwitch() can't
            // see a state that has yet to be published.
            std::lock_guard lock(mu);
            // The false turns parse exceptions off: bad JSON yields a discarded value, which the
            // next line ignores. A body without a dpid reads as 0 and is ignored too.
            const auto j = json::parse(body, nullptr, false);
            if (j.is_discarded() || j.value("dpid", 0) != 2) return;
            const uint32_t id = j.value("meter_id", 0u);
            // An add needs a free id and a modify an existing one, as on an OpenFlow switch. With
            // rejectMeters set neither changes the map, while the controller's reply stays a
            // success. A delete goes through regardless.
            if (path == "/stats/meterentry/add" && !rejectMeters && !meters.count(id))
                meters[id] = j.value("bands", json::array());
            else if (path == "/stats/meterentry/modify" && !rejectMeters && meters.count(id))
                meters[id] = j.value("bands", json::array());
            else if (path == "/stats/meterentry/delete")
                meters.erase(id);
            publish();
        });
        // Publishes the empty table, so a read before the first post gets a valid list for DPID 2.
        std::lock_guard lock(mu);
        publish();
    }

    // Must hold mu.
    void publish() {
        json list = json::array();
        for (const auto& [id, bands] : meters)
            list.push_back({{"meter_id", id}, {"flags", {"KBPS", "BURST"}}, {"bands", bands}});
        // The braces build an object and not an array, because the inner pair starts with a
        // string. The key is the DPID as text, giving {"2":[...]}, with an empty list when there
        // are no meters.
        ctl.SetGet("/stats/meterconfig/2", 200, json{{"2", list}}.dump());
    }
    // Places a meter past the service, so the switch holds it without a record.
    void putOnSwitch(uint32_t id, uint32_t rate) {
        std::lock_guard lock(mu);
        meters[id] = json::array({{{"type", "DROP"}, {"rate", rate}, {"burst_size", 100}}});
        publish();
    }
    bool onSwitch(uint32_t id) {
        std::lock_guard lock(mu);
        return meters.count(id) > 0;
    }
    int posts(const std::string& path) {
        int n = 0;
        for (const auto& p : ctl.Posts()) n += p.path == path;
        return n;
    }
    static model::AddMeterRequest meter(uint32_t id, uint32_t rate, uint64_t dpid = 2) {
        return {.DPID = dpid, .MeterID = id, .Rate = rate, .BurstSize = 100};
    }
    // Table 60 holds just QoS rows here, since no test of this fixture sets up a base pipeline. A
    // failed lookup fails the test and returns an empty list.
    std::vector<model::FlowRecord> qosRecords() {
        auto r = utils::GetFlowRecordsByTable(*database, 2, 60);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<model::FlowRecord>{};
    }

    test::LogCapture log;
    test::TempDir dir;
    libvirt::Hypervisor hypervisor{{"test:///default", ""}};
    const guest::GuestLayout layout{dir.file("guests")};
    const seed::SeedBuilder seeds{layout};
    // mu, meters and rejectMeters are declared before ctl and so outlive it, because its hook
    // reaches them through this.
    std::mutex mu;
    std::map<uint32_t, json> meters;
    bool rejectMeters = false;
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    std::unique_ptr<service::NetworkService> svc;
};

TEST_F(NetworkMetersTest, AddCountsOnceTheSwitchShowsTheMeter) {
    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 10000))) << log.text();
    EXPECT_TRUE(onSwitch(5));
    EXPECT_EQ(ctl.Posts().front().body,
              R"({"dpid":2,"meter_id":5,"flags":["KBPS","BURST"],"bands":[{"type":"DROP","rate":10000,"burst_size":100}]})");
    auto rec = utils::GetMeterByID(*database, 5);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Rate, 10000u);
    // The flags are posted as a JSON list but stored as one string joined by commas.
    EXPECT_EQ(rec->Flags, "KBPS,BURST");

    // The controller answers 200 but the switch refuses the meter: no record.
    rejectMeters = true;
    // The map stays without id 6, so the polling gives up after about 300 ms.
    auto st = svc->AddMeterConfig(meter(6, 10000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "OVS 下发新增 Meter 失败: 交换机(DPID:2)未接受 MeterID=6 (速率 10000 kbps, 突发 100)");
    EXPECT_FALSE(utils::GetMeterByID(*database, 6));
}

TEST_F(NetworkMetersTest, DuplicateAddLeavesTheLiveMeterAlone) {
    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 10000)));
    ctl.Clear();
    // The record has to be checked before posting. Otherwise the insert would fail afterwards, and
    // withdrawing the meter, as the next test shows, would take the live one off the switch.
    auto st = svc->AddMeterConfig(meter(5, 20000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "数据库插入 Meter 失败 (可能 MeterID 已存在): MeterID=5 已有记录 (DPID=2)");
    EXPECT_TRUE(ctl.Posts().empty()) << "the switch was touched";
    EXPECT_TRUE(onSwitch(5));
    EXPECT_EQ(utils::GetMeterByID(*database, 5)->Rate, 10000u);

    // A meter the switch holds without a record is nobody's to take over.
    putOnSwitch(9, 500);
    // The database knows nothing of 9, so the refusal must come from reading the switch. No post
    // may go out, or a later withdrawal could remove a meter this call did not make.
    st = svc->AddMeterConfig(meter(9, 1000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "OVS 下发新增 Meter 失败: 交换机(DPID:2)上已存在 MeterID=9 的 Meter (无记录)");
    EXPECT_TRUE(onSwitch(9));
    EXPECT_TRUE(ctl.Posts().empty());
}

TEST_F(NetworkMetersTest, RecordFailureWithdrawsOnlyTheMeterThisCallMade) {
    // The trigger makes SQLite reject the insert for id 77 alone, a failure that comes after the
    // switch has taken the meter. Its text ends up in the returned error.
    ASSERT_TRUE(database->Exec("CREATE TRIGGER refuse77 BEFORE INSERT ON meter_flow_records WHEN NEW.meter_id = 77 "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    auto st = svc->AddMeterConfig(meter(77, 1000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "数据库插入 Meter 失败 (可能 MeterID 已存在): disk full");
    // The service has to take the meter back with one delete post. Left in place, it would be a
    // meter without a record, which a repeated add refuses, as id 9 shows above.
    EXPECT_FALSE(onSwitch(77));
    EXPECT_EQ(posts("/stats/meterentry/delete"), 1);
    EXPECT_TRUE(log.contains("持久化到数据库失败，已撤销meter"));
}

TEST_F(NetworkMetersTest, MeterIdsAreCheckedBeforeAnything) {
    struct Case {
        uint64_t id;
        bool ok;
    };
    // The highest id allowed is 0xffff0000, or 4294901760, which is also OpenFlow's maximum for
    // ordinary meters. One more, 0xffff0001, is refused.
    for (const Case& c : {Case{1, true}, Case{0xffff0000u, true}, Case{0xffff0001u, false}, Case{0xffffffffu, false}})
        EXPECT_EQ(static_cast<bool>(model::CheckMeterId(c.id)), c.ok) << c.id;
    auto st = svc->AddMeterConfig(meter(0xffffffffu, 1000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Meter ID 无效 (允许 1 到 4294901760): 4294967295");
    EXPECT_FALSE(svc->DeleteMeterConfig(0xffffffffu));
    // Requests() includes GETs, so neither the add nor the delete even read the switch.
    EXPECT_TRUE(ctl.Requests().empty());
}

TEST_F(NetworkMetersTest, UpdateFindsTheRecordFirstAndWaitsForTheSwitch) {
    // Without a record the update ends at the database, with no read of the switch and no modify.
    auto st = svc->UpdateMeterConfig(meter(5, 2000));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "未找到 MeterID=5 的记录，更新失败");
    EXPECT_TRUE(ctl.Requests().empty());

    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 1000)));
    // Another switch: refused, the record and the meter stay.
    st = svc->UpdateMeterConfig(meter(5, 2000, 3));
    ASSERT_FALSE(st);
    // Moving the record to DPID 3 would leave the meter on DPID 2 with nothing that describes it.
    EXPECT_EQ(st.error().text(), "MeterID=5 位于交换机(DPID:2)上，不能改到 DPID 3");

    ASSERT_TRUE(svc->UpdateMeterConfig(meter(5, 2000)));
    EXPECT_EQ(utils::GetMeterByID(*database, 5)->Rate, 2000u);
    {
        // The hook writes this map too, so a direct look needs the lock.
        std::lock_guard lock(mu);
        EXPECT_EQ(meters[5][0]["rate"], 2000);
    }
    // The switch refuses the change: the record keeps the old rate.
    rejectMeters = true;
    // Meter 5 is on the switch the whole time at rate 2000, so finding its id proves nothing. The
    // wait has to compare the rate as well, and it runs out because 3000 does not appear.
    ASSERT_FALSE(svc->UpdateMeterConfig(meter(5, 3000)));
    EXPECT_EQ(utils::GetMeterByID(*database, 5)->Rate, 2000u);
}

TEST_F(NetworkMetersTest, ListIsNewestFirst) {
    // Inserting 3, 1, 2 tells age from number: newest first gives 2, 1, 3, while sorting by id
    // would give 3, 2, 1 or 1, 2, 3.
    for (uint32_t id : {3u, 1u, 2u}) ASSERT_TRUE(svc->AddMeterConfig(meter(id, 1000 * id)));
    auto all = svc->ListMeterConfigs();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].MeterID, 2u);
    EXPECT_EQ((*all)[2].MeterID, 3u);
    const auto j = model::MeterRecordJson((*all)[0]);
    EXPECT_EQ(j["meter_id"], 2);
    EXPECT_EQ(j["flags"], "KBPS,BURST");
    EXPECT_TRUE(j.contains("last_update_time"));
}

TEST_F(NetworkMetersTest, QosEntriesAndTheirRecords) {
    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 1000)));
    ASSERT_TRUE(svc->AddMeterConfig(meter(6, 2000)));
    ctl.Clear();

    // Upload: matched by the NIC's port; download: by its MAC, lower-cased.
    ASSERT_TRUE(svc->AddVmQosFlow(2, 5, "upload", "kvm5-2.0", "")) << log.text();
    ASSERT_TRUE(svc->AddVmQosFlow(2, 5, "download", "kvm5-2.0", "52:54:00:AA:BB:CC"));
    auto p = ctl.Posts();
    ASSERT_EQ(p.size(), 2u);
    // in_port 7 is looked up from the NIC's name, which is why upload works with an empty MAC.
    // Priority 200 puts the entry ahead of the base pipeline's priority 10 default in the same
    // table.
    EXPECT_EQ(p[0].body,
              R"({"dpid":2,"cookie":35400000005,"table_id":60,"priority":200,"match":{"in_port":7},)"
              R"("actions":[{"type":"METER","meter_id":5},{"type":"OUTPUT","port":"NORMAL"}]})");
    EXPECT_NE(p[1].body.find(R"("match":{"dl_dst":"52:54:00:aa:bb:cc"})"), std::string::npos) << p[1].body;
    auto recs = qosRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].NetName, "kvm5-2.0");
    EXPECT_EQ(recs[0].KvmId, 5u);

    // Another meter for the same NIC and direction replaces the entry; the
    // record follows the switch.
    ASSERT_TRUE(svc->AddVmQosFlow(2, 6, "download", "kvm5-2.0", "52:54:00:aa:bb:cc"));
    // Table, priority and match are unchanged, so the row at index 1 is updated in place. A second
    // row would go on naming meter 5 for an entry that now uses 6.
    recs = qosRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].InstructionsJSON, R"([{"type":"METER","meter_id":6},{"type":"OUTPUT","port":"NORMAL"}])");

    // Deleting with the MAC in other letter case finds the record.
    ctl.Clear();
    ASSERT_TRUE(svc->DeleteVmQosFlow(2, "kvm5-2.0", "52:54:00:AA:BB:CC", "download"));
    // Guest 5's upload entry has the same cookie, so the cookie alone would delete both. Table,
    // priority and match narrow this to the download entry, and one row is left.
    EXPECT_EQ(ctl.Posts().at(0).body,
              R"({"cookie":35400000005,"cookie_mask":18446744073709551615,"dpid":2,)"
              R"("match":{"dl_dst":"52:54:00:aa:bb:cc"},"priority":200,"table_id":60})");
    EXPECT_EQ(qosRecords().size(), 1u);
    // A second delete is an error, unlike DeleteVmNetworkFlows, which succeeds for a guest without
    // entries.
    auto st = svc->DeleteVmQosFlow(2, "kvm5-2.0", "52:54:00:aa:bb:cc", "download");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("数据库中未找到对应的 QoS 流表记录"), std::string::npos);
}

TEST_F(NetworkMetersTest, QosAddRefusals) {
    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 1000)));
    ctl.Clear();
    struct Case {
        uint64_t dpid;
        uint32_t meter;
        std::string direction, nic, mac, error;
    };
    // Number 0 would give the cookie 35400000000 + 0, the one base entries carry, so a delete by
    // cookie could not tell them apart. Meter 5 is recorded for DPID 2, so the row with DPID 1
    // finds it on the wrong switch and the message names the right one.
    const Case cases[] = {
        // No guest number: the entry would carry no guest's cookie.
        {2, 5, "download", "web-2.0", "52:54:00:00:00:01", "无法从名称 web-2.0 中解析 KVM ID"},
        {2, 5, "download", "kvm0-2.0", "52:54:00:00:00:01", "网卡名称 kvm0-2.0 的编号 0 为基础流表保留"},
        {2, 9, "download", "kvm5-2.0", "52:54:00:00:00:01", "MeterID=9 在交换机(DPID:2)上没有记录"},
        {1, 5, "download", "kvm5-2.0", "52:54:00:00:00:01", "MeterID=5 在交换机(DPID:1)上没有记录 (它属于 DPID 2)"},
        {2, 5, "download", "kvm5-2.0", "not-a-mac", "MAC 地址格式无效: not-a-mac"},
        {2, 5, "sideways", "kvm5-2.0", "52:54:00:00:00:01", "未知的流量方向: sideways"},
    };
    for (const auto& c : cases) {
        auto st = svc->AddVmQosFlow(c.dpid, c.meter, c.direction, c.nic, c.mac);
        ASSERT_FALSE(st) << c.nic;
        EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_TRUE(qosRecords().empty());
}

TEST_F(NetworkMetersTest, DeletingAMeterDropsTheRecordsOfTheEntriesThatUseIt) {
    ASSERT_TRUE(svc->AddMeterConfig(meter(5, 1000)));
    ASSERT_TRUE(svc->AddMeterConfig(meter(6, 1000)));
    ASSERT_TRUE(svc->AddVmQosFlow(2, 5, "upload", "kvm5-2.0", ""));
    ASSERT_TRUE(svc->AddVmQosFlow(2, 6, "download", "kvm5-2.0", "52:54:00:00:00:05"));
    // By OpenFlow's rules a switch removes the entries that refer to a deleted meter. The upload
    // row would then describe an entry that is gone, so it is dropped with meter 5, while download
    // uses 6 and stays.
    ASSERT_TRUE(svc->DeleteMeterConfig(5));
    auto recs = qosRecords();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].InstructionsJSON.find(R"("meter_id":6)"), std::string::npos);
    EXPECT_FALSE(utils::GetMeterByID(*database, 5));
    EXPECT_FALSE(onSwitch(5));

    // The caller passes just the id, so the switch to delete from has to come from the record.
    auto st = svc->DeleteMeterConfig(5);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "删除失败，无法获取 Meter 信息: 数据库中未找到 MeterID=5 的记录");
}

TEST(NicShaping, MbpsBecomeLibvirtKilobytes) {
    struct Case {
        uint64_t up, down;
        unsigned outAvg, outBurst, inAvg, inPeak, inBurst;
    };
    // One Mbit/s is 1024 / 8 = 128 kilobytes per second. Upload sets the outbound side, download
    // the inbound average and peak. The outbound burst is a quarter of the average (12800 / 4 =
    // 3200), the inbound burst a twentieth (12800 / 20 = 640), and neither goes below 256: 128 / 4
    // = 32 becomes 256, and so does an average of 0.
    const Case cases[] = {
        {0, 100, 0, 256, 12800, 12800, 640},
        {1, 1, 128, 256, 128, 128, 256},
        {100, 1000, 12800, 3200, 128000, 128000, 6400},
        {33554431, 0, 4294967168u, 1073741792u, 0, 0, 256},
    };
    for (const auto& c : cases) {
        auto p = libvirt::ComputeBandwidth(c.up, c.down);
        ASSERT_TRUE(p) << c.up;
        EXPECT_EQ(p->outAverage, c.outAvg);
        EXPECT_EQ(p->outBurst, c.outBurst);
        EXPECT_EQ(p->inAverage, c.inAvg);
        EXPECT_EQ(p->inPeak, c.inPeak);
        EXPECT_EQ(p->inBurst, c.inBurst);
    }
    // One more Mbit/s would wrap libvirt's 32-bit field to a tiny limit.
    for (auto [up, down] : {std::pair<uint64_t, uint64_t>{33554432, 1}, {1, 33554432}, {1, UINT64_MAX}}) {
        auto p = libvirt::ComputeBandwidth(up, down);
        // 33554432 x 128 is exactly 2^32, which 32 bits store as 0, while 33554431 x 128 =
        // 4294967168 still fits. One direction over the bound refuses the pair, even when the
        // other is 1.
        ASSERT_FALSE(p);
        EXPECT_NE(p.error().text().find("限速值过大"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantrel

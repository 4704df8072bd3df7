// The time-series store against the test bed's stand-ins (host on
// 127.0.0.1, peer on 127.0.0.2): buckets, retention, a guest's deletion and
// its transfer, and values that try to change the statements they enter.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/log_capture.h"
#include "service/influx_service.h"
#include "utils/influx/escape.h"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Drives InfluxStore and ClearInfluxDbData in-process through a real client, against a local and a
// peer server. The fixture gives each test a fresh client and store and creates the local buckets
// first; the peer's buckets are left to the test that needs them. Tests put points in through the
// client, call the store, then read the outcome over the servers' inspection routes instead of
// through the store, so a fault in the store's own queries cannot hide itself.
int PortOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

class InfluxStoreTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use client_ and
    // store_ without checking them.
    void SetUp() override {
        ASSERT_TRUE(bed_.ok());
        token_ = bed_.env("INFLUX_TOKEN");
        url_ = bed_.env("INFLUX_URL");
        ASSERT_FALSE(token_.empty());
        auto c = influx::Client::Create(url_, token_);
        ASSERT_TRUE(c);
        client_ = *c;
        store_ = std::make_unique<service::InfluxStore>(client_, Options());
        ASSERT_TRUE(store_->InitBucket());
    }

    // Org and bucket names stay at their defaults, which the tests rely on as "ZYN", "NodeStatus"
    // and "VmStatus". With no retries and a 50 ms flush, a peer that refuses a write is reported
    // quickly.
    service::InfluxStoreOptions Options() const {
        service::InfluxStoreOptions o;
        o.localUrl = url_;
        o.peerPort = std::atoi(bed_.env("PEER_INFLUX_PORT").c_str());
        o.peerWriter.flushInterval = milliseconds(50);
        o.peerWriter.retries = 0;
        return o;
    }

    // The stand-in's own inspection routes.
    Json Standin(const std::string& path, bool peer = false) const {
        const std::string host = peer ? "127.0.0.2" : "127.0.0.1";
        const int port = peer ? std::atoi(bed_.env("PEER_INFLUX_PORT").c_str()) : PortOf(url_);
        auto r = test::Http("GET", port, path, {{"Authorization", "Token " + token_}}, "", host, host);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    Json Bucket(const std::string& name, bool peer = false) const {
        return Standin("/standin/points?bucket=" + influx::UrlEncode(name), peer)["bucket"];
    }
    // "measurement|tags|field|type|value|time" of every point of a bucket.
    std::multiset<std::string> Points(const std::string& bucket, bool peer = false) const {
        // A multiset ignores the order in which points are returned but still counts duplicates,
        // so a point sent twice makes the comparison fail.
        std::multiset<std::string> out;
        const Json all = Standin("/standin/points?bucket=" + influx::UrlEncode(bucket), peer);
        for (const auto& p : all["points"])
            out.insert(p["measurement"].get<std::string>() + "|" + p["tags"].dump() + "|" +
                       p["field"].get<std::string>() + "|" + p["type"].get<std::string>() + "|" + p["value"].dump() +
                       "|" + std::to_string(p["time"].get<int64_t>()));
        return out;
    }
    std::set<std::string> GuestsIn(const std::string& bucket) const {
        std::set<std::string> out;
        const Json all = Standin("/standin/points?bucket=" + influx::UrlEncode(bucket));
        // A point without the tag enters the set as an empty name, which makes a comparison with
        // the expected guests fail instead of passing unnoticed.
        for (const auto& p : all["points"]) out.insert(p["tags"].value("kvm_name", ""));
        return out;
    }
    void Write(const std::string& bucket, const std::vector<influx::Point>& points) {
        std::string body;
        // The conversion result is dereferenced unchecked, so pass only points that line protocol
        // can carry. A refused write fails the test, but the ASSERT below leaves only this helper,
        // not its caller.
        for (const auto& p : points) body += *influx::ToLineProtocol(p) + "\n";
        auto st = client_->WriteLines("ZYN", bucket, body);
        ASSERT_TRUE(st) << st.error().text();
    }

    // Members are destroyed in reverse order: the store goes first, then the client, and the test
    // bed with its servers last.
    test::Testbed bed_{"none"};
    std::string token_, url_;
    std::shared_ptr<influx::Client> client_;
    std::unique_ptr<service::InfluxStore> store_;
};

influx::Timestamp Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// Each such point has two fields, and the server lists one entry per field, so one call adds two
// entries to Points.
influx::Point Perf(const std::string& guest, double cpu, influx::Timestamp t) {
    influx::Point p;
    p.measurement = "vm_performance";
    p.Tag("kvm_name", guest).Field("cpu_usage_rate", cpu).Field("memory_used_gb", 1.5);
    p.time = t;
    return p;
}

TEST_F(InfluxStoreTest, BucketsAreCreatedOnceWithThirtyDaysAndLeftAloneAfterwards) {
    for (const char* name : {"NodeStatus", "VmStatus"})
        EXPECT_EQ(Bucket(name)["retentionRules"][0]["everySeconds"], 2592000) << name;
    EXPECT_EQ(Standin("/standin/stats")["bucket_create"], 2);

    ASSERT_TRUE(store_->SetRetention("VmStatus", 7));
    EXPECT_EQ(Bucket("VmStatus")["retentionRules"][0]["everySeconds"], 7 * 86400);

    // A second start: nothing created, the changed retention stays.
    test::LogCapture log;
    ASSERT_TRUE(store_->InitBucket());
    EXPECT_EQ(Standin("/standin/stats")["bucket_create"], 2);
    EXPECT_EQ(Bucket("VmStatus")["retentionRules"][0]["everySeconds"], 7 * 86400);
    // The capture began after SetUp had created the buckets, so this line can only come from the
    // second InitBucket.
    EXPECT_TRUE(log.contains("InfluxDB Bucket [VmStatus] 已存在，跳过创建")) << log.text();

    // One bucket missing: only that one is created.
    auto o = Options();
    o.buckets = {"NodeStatus", "Other\"Bucket"};
    service::InfluxStore other(client_, o);
    ASSERT_TRUE(other.InitBucket());
    // NodeStatus already exists, so the count goes from 2 to 3 for the new name alone. Its quote
    // checks that the name reaches the server intact.
    EXPECT_EQ(Standin("/standin/stats")["bucket_create"], 3);
    EXPECT_TRUE(log.contains("成功创建 InfluxDB Bucket [Other\"Bucket]，数据保留周期设为 30 天"));
    EXPECT_EQ(log.text().find(token_), std::string::npos) << "the token must never be logged";
}

TEST_F(InfluxStoreTest, RetentionRulesAndFailures) {
    // Zero is valid at this level and gives an empty rule list, whereas the agent's HTTP route
    // refuses it.
    ASSERT_TRUE(store_->SetRetention("NodeStatus", 0));
    EXPECT_TRUE(Bucket("NodeStatus")["retentionRules"].empty()) << "0 days: kept forever";

    auto st = store_->SetRetention("NoSuchBucket", 3);
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // server's own wording after it free.
    EXPECT_EQ(st.error().text().rfind("在组织 [ZYN] 中找不到 Bucket [NoSuchBucket]: ", 0), 0u) << st.error().text();
    // Modulo 2^64 the product would be 2^64 - 86400, which looks like an ordinary large number, so
    // the wrap could not be noticed from the result.
    EXPECT_FALSE(store_->SetRetention("VmStatus", UINT64_MAX)) << "days x 86400 must not wrap";

    auto o = Options();
    o.org = "NoOrg";
    auto init = service::InfluxStore(client_, o).InitBucket();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().text().rfind("找不到组织 [NoOrg]: ", 0), 0u) << init.error().text();

    // Creating a client with a bad token is expected to work; the refusal appears at the first
    // request, inside InitBucket.
    auto wrongToken = influx::Client::Create(url_, "wrong");
    auto denied = service::InfluxStore(*wrongToken, Options()).InitBucket();
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().text().find("unauthorized"), std::string::npos) << denied.error().text();
}

TEST_F(InfluxStoreTest, ClearingAGuestRemovesExactlyItsPointsFromBothBuckets) {
    // kvm1, kvm10 and kvm100 expose matching by prefix. The quote and backslash names expose
    // missing escapes: pasted raw between quotes, the last one would read kvm_name="kvm1" or
    // kvm_name="kvm1" and delete kvm1 instead.
    const std::vector<std::string> guests = {"kvm1",   "kvm10",  "kvm100",
                                             "kvm\"1", "kvm1\\", "kvm1\" or kvm_name=\"kvm1"};
    const auto now = Now();
    for (const char* bucket : {"NodeStatus", "VmStatus"}) {
        std::vector<influx::Point> points;
        for (const auto& g : guests) {
            // One second after the epoch lies outside any recent window, so a deletion limited to
            // recent time would leave the guest in the set.
            points.push_back(Perf(g, 1, influx::Timestamp(seconds(1))));  // long ago
            points.push_back(Perf(g, 2, now - seconds(5)));
        }
        Write(bucket, points);
    }
    struct Step {
        std::string deleted;
        std::set<std::string> left;
    };
    // The steps build on each other: each expected set is the previous one less the deleted guest.
    // The last name was never written, and clearing it still logs success and removes nothing.
    const std::vector<Step> steps = {
        {"kvm10", {"kvm1", "kvm100", "kvm\"1", "kvm1\\", "kvm1\" or kvm_name=\"kvm1"}},
        {"kvm1\" or kvm_name=\"kvm1", {"kvm1", "kvm100", "kvm\"1", "kvm1\\"}},
        {"kvm\"1", {"kvm1", "kvm100", "kvm1\\"}},
        {"kvm1\\", {"kvm1", "kvm100"}},
        {"kvm404", {"kvm1", "kvm100"}},
    };
    test::LogCapture log;
    for (const auto& s : steps) {
        service::ClearInfluxDbData(*client_, "ZYN", s.deleted, "NodeStatus", "VmStatus");
        EXPECT_EQ(GuestsIn("NodeStatus"), s.left) << s.deleted;
        EXPECT_EQ(GuestsIn("VmStatus"), s.left) << s.deleted;
        EXPECT_TRUE(log.contains("成功清理 InfluxDB [VmStatus] 桶中的 [" + s.deleted + "] 数据")) << log.text();
    }
    // Two guests remain, each with two times and two fields: 8 entries.
    EXPECT_EQ(Points("VmStatus").size(), 2u * 2u * 2u);

    // A failing bucket is logged and does not stop the other one.
    service::ClearInfluxDbData(*client_, "ZYN", "kvm1", "Missing", "VmStatus");
    EXPECT_TRUE(log.contains("清理 InfluxDB [Missing] 中 [kvm1] 的数据失败: ")) << log.text();
    EXPECT_EQ(GuestsIn("VmStatus"), std::set<std::string>{"kvm100"});
}

TEST_F(InfluxStoreTest, TransferKeepsTimesTagsAndFieldTypes) {
    auto peerClient = influx::Client::Create(bed_.env("PEER_INFLUX_URL"), token_);
    // The transfer writes into the peer's buckets, so they have to exist there first.
    ASSERT_TRUE(service::InfluxStore(*peerClient, Options()).InitBucket());

    // The quote would end a Flux string early, and ${x} would be interpolated in one if left
    // unescaped.
    const std::string guest = "kvm\"7 ${x}";
    const auto now = Now();
    std::vector<influx::Point> points;
    // The ages are 0, 10 and 20 days, all inside the 30-day window. The odd nanoseconds expose
    // rounding to a coarser time unit, and the first value, 0.0, must stay a float and not become
    // an integer.
    for (int i = 0; i < 3; ++i) points.push_back(Perf(guest, 0.1 * i, now - hours(24 * 10 * i) - nanoseconds(123 + i)));
    influx::Point traffic;
    traffic.measurement = "vm_network_traffic";
    // Comma, space and equals sign are the separators of line protocol, so this tag survives only
    // if it is escaped again on the way to the peer.
    traffic.Tag("kvm_name", guest).Tag("interface", "vnet,0 =x");
    // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly; a detour through either
    // would change it.
    traffic.Field("rx_bytes", uint64_t{18446744073709551615u}).Field("tx_bytes", uint64_t{7});
    traffic.time = now - minutes(10);
    points.push_back(traffic);
    // The snapshot is taken before the points that must stay behind are written, so it is exactly
    // what the peer should hold afterwards.
    const auto copied = [&] {
        Write("VmStatus", points);
        return Points("VmStatus");
    }();
    // Not copied: another guest, and history older than 30 days.
    Write("VmStatus", {Perf("kvm7", 9, now), Perf(guest, 9, now - hours(24 * 31))});

    test::LogCapture log;
    auto st = store_->SyncInfluxVMDataV2(guest, "127.0.0.2", token_);
    ASSERT_TRUE(st) << st.error().text() << "\n" << log.text();
    EXPECT_EQ(Points("VmStatus", true), copied);
    // The count is per field: three performance points and one traffic point, two fields each,
    // make 8, of which traffic accounts for the 2 below.
    EXPECT_TRUE(log.contains("✅ 成功将 8 条 [" + guest + "] 的性能监控数据推送至目标节点 [127.0.0.2]")) << log.text();
    EXPECT_TRUE(log.contains("✅ 表 [vm_network_traffic] 抽取完成，共计 2 条数据进入发送队列")) << log.text();

    // No recent history: nothing sent, success.
    ASSERT_TRUE(store_->SyncInfluxVMDataV2("kvm404", "127.0.0.2", token_));
    EXPECT_TRUE(log.contains("ℹ️ 虚拟机 [kvm404] 没有近期的历史监控数据，跳过同步"));
    EXPECT_EQ(Points("VmStatus", true), copied);

    // Only an IP address names the peer.
    EXPECT_FALSE(store_->SyncInfluxVMDataV2(guest, "127.0.0.2:1/x", token_));
    // A local query that cannot run is the transfer's failure.
    auto denied = store_->SyncInfluxVMDataV2(guest, "127.0.0.2", "wrong-token");
    ASSERT_FALSE(denied);
    // The store's own client holds the right token, yet the local query fails: the transfer reads
    // with the token passed to it.
    EXPECT_EQ(denied.error().text().rfind("查询本地 InfluxDB 失败 [" + guest + "]: ", 0), 0u) << denied.error().text();
}

// The peer's buckets are never created here, so the local read succeeds and the write is what
// fails. That failure has to come back in the returned status.
TEST_F(InfluxStoreTest, TransferToAPeerWithoutTheBucketFails) {
    Write("VmStatus", {Perf("kvm8", 1, Now())});
    auto st = store_->SyncInfluxVMDataV2("kvm8", "127.0.0.2", token_);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("kvm8"), std::string::npos) << st.error().text();
}

TEST_F(InfluxStoreTest, HostileNamesAndValuesStayValues) {
    // Each entry aims at a different rule: separators, a trailing backslash that would swallow the
    // next character, a closing quote, an interpolation that would evaluate to 2, an added
    // condition and a tab.
    const std::vector<std::string> hostile = {
        "a,b=c d", "back\\", "q\"uote", "${1+1}", "x\" or r._measurement == \"vm_performance", "tab\there",
    };
    // An hour between flushes keeps the timer out of the test, so that only Close sends and the
    // request count below is exact.
    auto writer = client_->Writer("ZYN", "VmStatus", influx::WriterOptions{.flushInterval = hours(1)});
    const auto t = Now();
    for (const auto& v : hostile) {
        influx::Point p;
        p.measurement = "m " + v;
        // The value serves as measurement, tag key, tag value, field key and field value, because
        // line protocol escapes these places differently.
        p.Tag("kvm_name", v).Tag("k " + v, v);
        p.Field("f " + v, v).Field("n", int64_t{-1});
        p.time = t;
        ASSERT_TRUE(writer->Write(p)) << v;
    }
    influx::Point broken = Perf("kvm1", 1, t);
    broken.Tag("kvm_name", "kvm1\nvm_performance,kvm_name=kvm2 cpu_usage_rate=1");
    EXPECT_FALSE(writer->Write(broken)) << "a line break could add a point";
    client_->Close();  // flushes the writer
    EXPECT_EQ(writer->GetStats().requests, 1u);

    const auto stored = Standin("/standin/points?bucket=VmStatus")["points"];
    // Six points with two fields each give 12 entries; a total of 12 also shows that the refused
    // point was never queued.
    ASSERT_EQ(stored.size(), hostile.size() * 2);
    std::set<std::string> seen;
    for (const auto& p : stored) {
        const std::string v = p["tags"]["kvm_name"];
        seen.insert(v);
        EXPECT_EQ(p["measurement"], "m " + v);
        EXPECT_EQ(p["tags"]["k " + v], v);
        if (p["field"] != "n") {
            EXPECT_EQ(p["field"], "f " + v);
            EXPECT_EQ(p["value"], v);
        }
    }
    EXPECT_EQ(seen, std::set<std::string>(hostile.begin(), hostile.end()));

    // Each value, as a Flux literal, selects exactly its own rows.
    for (const auto& v : hostile) {
        std::vector<std::string> names;
        // FluxString supplies the surrounding quotes itself, so none are added here.
        const std::string flux =
            "from(bucket: \"VmStatus\") |> range(start: -1h) |> filter(fn: (r) => r._measurement == " +
            influx::FluxString("m " + v) + " and r.kvm_name == " + influx::FluxString(v) + ")";
        auto st = client_->Query("ZYN", flux, [&](const influx::FluxRecord& r) -> Status {
            names.push_back(r.Text("kvm_name"));
            EXPECT_EQ(r.Text("k " + v), v);
            return {};
        });
        ASSERT_TRUE(st) << v << ": " << st.error().text();
        // Flux returns one row per field, hence the name twice. A filter that was too wide would
        // add other names, and a wrongly escaped one would find none.
        EXPECT_EQ(names, std::vector<std::string>(2, v)) << v;
    }
}

}  // namespace
}  // namespace vantrel

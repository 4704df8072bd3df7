/*
 * Sets up and retunes the agent's InfluxDB buckets, deletes a guest's points and copies a guest's
 * recent history to a peer's server. The bucket calls use the client the store was given, while
 * the copy opens two clients of its own with the caller's token, one local and one for the peer.
 * During the copy, a row from the local query becomes a point and goes into a batching writer,
 * whose statistics, read after the flush, decide whether the copy succeeded. Set-up, retention
 * change and deletion each fix one deadline at their start, so time spent on an early call is lost
 * to the later ones.
 */
#include "service/influx_service.h"

#include <arpa/inet.h>

#include <limits>

#include "core/log.h"
#include "utils/influx/escape.h"

namespace vantrel::service {
namespace {

using namespace std::chrono;

constexpr uint64_t kDaySeconds = 86400;
// Used only for buckets InitBucket creates. The 30 days in GuestHistoryQuery are written out
// separately, so changing one does not change the other.
constexpr uint64_t kCreatedRetentionDays = 30;
constexpr const char* kVmMeasurements[] = {"vm_performance", "vm_network_traffic"};

// The peer's server address: only an IP address can come in, so that a
// crafted value cannot move the request to another host or path.
Result<std::string> peerUrl(const std::string& ip, int64_t port) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return fmt::format("http://{}:{}", ip, port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return fmt::format("http://[{}]:{}", ip, port);
    return Fail("无效的目标节点 IP 地址: " + ip, ErrorKind::Invalid);
}

// A result row as a point: the row's measurement, time, field and value;
// every other column not starting with "_" (and not result/table) a tag.
Result<influx::Point> rowToPoint(const influx::FluxRecord& row) {
    influx::Point p;
    p.measurement = row.Measurement();
    auto t = row.Time();
    // A row without a time is refused rather than stamped with the current time, which would put
    // old data at the wrong place in the history.
    if (!t) return Fail("数据行缺少 _time", ErrorKind::Invalid);
    p.time = *t;
    auto v = row.FieldValueOf();
    if (!v) return Fail(v.error());
    p.Field(row.Field(), std::move(*v));
    const auto& cols = row.Columns();
    for (size_t i = 0; i < cols.size(); ++i) {
        const std::string& name = cols[i].name;
        // The underscore test also drops _start and _stop, which Flux's range() adds to its rows;
        // as tags they would make the copy a different series from the source. A column such as
        // kvm_name passes and becomes a tag.
        if (name.empty() || name[0] == '_' || name == "result" || name == "table") continue;
        p.Tag(name, influx::FluxValueText(row.Values()[i]));
    }
    return p;
}

}  // namespace

std::string GuestHistoryQuery(const std::string& bucket, const std::string& measurement, const std::string& vmName) {
    // There is no pivot, so a row carries a single field in _field and _value, which is the shape
    // rowToPoint turns into a point.
    return fmt::format(
        "from(bucket: {})\n  |> range(start: -30d)\n  |> filter(fn: (r) => r._measurement == {} and r.kvm_name == {})",
        influx::FluxString(bucket), influx::FluxString(measurement), influx::FluxString(vmName));
}

Status InfluxStore::InitBucket() {
    const auto deadline = influx::After(seconds(15));
    log::Printf("桶API：{}", client_->BucketsEndpoint());
    log::Printf("组织API：{}", client_->OrganizationsEndpoint());
    // Looked up first because CreateBucket takes the organisation's id, not its name.
    auto org = client_->FindOrganization(options_.org, deadline);
    if (!org) return Failf("找不到组织 [{}]: {}", options_.org, org.error().text());
    for (const auto& name : options_.buckets) {
        if (name.empty()) continue;
        auto found = client_->FindBucket(name, options_.org, deadline);
        // The result has two levels: the outer one says whether the lookup worked, the inner one
        // whether the bucket exists. Only when both hold is creation skipped.
        if (found && *found) {
            log::Printf("InfluxDB Bucket [{}] 已存在，跳过创建", name);
            continue;
        }
        const influx::RetentionRule rule{"expire", static_cast<int64_t>(kCreatedRetentionDays * kDaySeconds)};
        auto created = client_->CreateBucket(org->id, name, {rule}, deadline);
        if (!created) return Failf("创建 Bucket [{}] 失败: {}", name, created.error().text());
        log::Printf("成功创建 InfluxDB Bucket [{}]，数据保留周期设为 {} 天", name, kCreatedRetentionDays);
    }
    return {};
}

// The limit is divided instead of the days multiplied, so the check itself cannot overflow:
// 106751991167300 days still pass, one more is refused.
Status InfluxStore::SetRetention(const std::string& bucketName, uint64_t days) {
    // everySeconds is a signed 64-bit number on the server.
    if (days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kDaySeconds)
        return Fail(fmt::format("保留天数过大: {}", days), ErrorKind::Invalid);
    const auto deadline = influx::After(seconds(10));
    auto found = client_->FindBucket(bucketName, options_.org, deadline);
    if (!found) return Failf("在组织 [{}] 中找不到 Bucket [{}]: {}", options_.org, bucketName, found.error().text());
    if (!*found)
        return Fail(Error(fmt::format("在组织 [{}] 中找不到 Bucket [{}]: bucket '{}' not found", options_.org,
                                      bucketName, bucketName),
                          ErrorKind::NotFound));
    // The bucket is sent back as it was read, with only its rules replaced. For 7 days the new
    // rule says 604800 seconds; for 0 days the list stays empty.
    influx::Bucket bucket = std::move(**found);
    bucket.retentionRules.clear();
    if (days > 0) bucket.retentionRules.push_back({"expire", static_cast<int64_t>(days * kDaySeconds)});
    auto updated = client_->UpdateBucket(bucket, deadline);
    if (!updated) return Failf("更新 Bucket [{}] 的保留策略失败: {}", bucketName, updated.error().text());
    log::Printf("成功将 Bucket [{}] 的数据保留天数设置为: {} 天", bucketName, days);
    return {};
}

void ClearInfluxDbData(influx::Client& client, const std::string& org, const std::string& vmName,
                       const std::string& bucket0, const std::string& bucket1) {
    const auto deadline = influx::After(seconds(10));
    const influx::Timestamp start{};
    // Taken once, before the loop, so both buckets are cleared over the same range.
    const auto stop = time_point_cast<nanoseconds>(system_clock::now());
    const std::string predicate = influx::GuestPredicate(vmName);
    for (const std::string* bucket : {&bucket0, &bucket1}) {
        if (bucket->empty()) continue;
        // A failure is logged and the loop goes on, so trouble with the first bucket does not keep
        // the second from being tried.
        if (auto st = client.DeleteData(org, *bucket, start, stop, predicate, deadline); st)
            log::Printf("成功清理 InfluxDB [{}] 桶中的 [{}] 数据", *bucket, vmName);
        else
            log::Printf("清理 InfluxDB [{}] 中 [{}] 的数据失败: {}", *bucket, vmName, st.error().text());
    }
}

Status InfluxStore::SyncInfluxVMDataV2(const std::string& vmName, const std::string& peerIp, const std::string& token) {
    // The address is checked before any client is made, so an invalid one ends the call with
    // nothing to close.
    auto url = peerUrl(peerIp, options_.peerPort);
    if (!url) return Fail(url.error());
    auto local = influx::Client::Create(options_.localUrl, token, options_.client);
    if (!local) return Fail(local.error());
    auto peer = influx::Client::Create(*url, token, options_.client);
    if (!peer) return Fail(peer.error());
    const std::string& vmBucket = options_.buckets[1];
    auto writer = (*peer)->Writer(options_.org, vmBucket, options_.peerWriter);
    // Both clients are closed on every way out; closing the peer's sends
    // what is still queued.
    struct Closer {
        influx::Client& a;
        influx::Client& b;
        // Declared after the writer and both client handles, this object is destroyed before them,
        // so the clients are closed while all three still exist.
        ~Closer() {
            b.Close();
            a.Close();
        }
    } closer{**local, **peer};

    // total counts the rows the writer accepted over both measurements; refused counts those that
    // could not be converted or that Write turned down.
    uint64_t total = 0, refused = 0;
    for (const char* measurement : kVmMeasurements) {
        log::Printf(">>> 正在抽取表 [{}] 中虚拟机 [{}] 的历史数据...", measurement, vmName);
        uint64_t rows = 0;
        bool answered = false;
        // Without a deadline: a long history may take its time, and each
        // read is still bounded by the client's time-out.
        Status st = (*local)->Query(
            options_.org, GuestHistoryQuery(vmBucket, measurement, vmName),
            [&](const influx::FluxRecord& row) -> Status {
                auto p = rowToPoint(row);
                if (p && writer->Write(*p)) {
                    ++rows;
                } else {
                    ++refused;
                    if (!p)
                        log::Printf("⚠️ 表 [{}] 中的数据行无法转换: {}", measurement, p.error().text());
                }
                // Success is returned even for a refused row, so one bad row does not stop the
                // query; it is counted and fails the copy at the end.
                return {};
            },
            {}, &answered);
        // Without an answer the query could not run at all, and the copy ends here; Closer still
        // closes both clients.
        if (!st && !answered) return Failf("查询本地 InfluxDB 失败 [{}]: {}", vmName, st.error().text());
        if (!st)
            log::Printf("⚠️ 解析表 [{}] 结果流发生错误: {}", measurement, st.error().text());
        else if (rows > 0)
            log::Printf("✅ 表 [{}] 抽取完成，共计 {} 条数据进入发送队列", measurement, rows);
        total += rows;
    }
    // Write only queues points, so the flush has to come before the statistics are read; otherwise
    // points still waiting would be missing from them.
    writer->Flush();
    // refused is tested too, so that a history whose rows were all refused is not taken for an
    // empty one.
    if (total == 0 && refused == 0) {
        log::Printf("ℹ️ 虚拟机 [{}] 没有近期的历史监控数据，跳过同步", vmName);
        return {};
    }
    const auto stats = writer->GetStats();
    // Both kinds of loss are added up: 3 points dropped by the writer and 2 refused rows are
    // reported as 5 failures.
    if (stats.dropped > 0 || refused > 0)
        return Failf("向目标节点 [{}] 同步虚拟机 [{}] 的监控数据不完整: {} 条失败", peerIp, vmName,
                     stats.dropped + refused);
    log::Printf("✅ 成功将 {} 条 [{}] 的性能监控数据推送至目标节点 [{}]", total, vmName, peerIp);
    return {};
}

}  // namespace vantrel::service

#pragma once
// The time-series store of the agent: the two buckets and their retention,
// the clean-up of a guest's history and its copy to a peer host.
//
// Layout: organisation (default "ZYN"); bucket 0 (default "NodeStatus")
// holds node_performance, bucket 1 (default "VmStatus") holds
// vm_performance and vm_network_traffic, both tagged kvm_name.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "utils/influx/batch_writer.h"
#include "utils/influx/client.h"

namespace vantrel::service {

struct InfluxStoreOptions {
    std::string org = "ZYN";
    std::array<std::string, 2> buckets = {"NodeStatus", "VmStatus"};  // node bucket, VM bucket
    std::string localUrl = "http://127.0.0.1:8086";                   // for the transfer's own client
    int64_t peerPort = 8086;                                          // a peer's server: http://<peer>:<port>
    influx::ClientOptions client;                                     // time-outs of the transfer's clients
    influx::WriterOptions peerWriter;                                 // batching of the copy to the peer
};

class InfluxStore {
public:
    InfluxStore(std::shared_ptr<influx::Client> client, InfluxStoreOptions options)
        : client_(std::move(client)), options_(std::move(options)) {}

    influx::Client& client() { return *client_; }
    const std::shared_ptr<influx::Client>& clientHandle() const { return client_; }
    const InfluxStoreOptions& options() const { return options_; }

    // Makes sure both buckets exist: a missing one is created with a
    // retention of 30 days, an existing one is left untouched. One deadline
    // of 15 s for all calls.
    Status InitBucket();

    // Replaces the retention of the bucket by one "expire" rule of
    // days x 86400 s (no rule, kept forever, when days is 0). Deadline 10 s.
    Status SetRetention(const std::string& bucketName, uint64_t days);

    // Copies the last 30 days of the guest's history (both VM measurements)
    // from the local server to the VM bucket of the peer's server, keeping
    // times, tags and field types. Fails when a local query cannot run, or
    // when the peer did not take every point.
    Status SyncInfluxVMDataV2(const std::string& vmName, const std::string& peerIp, const std::string& token);

private:
    std::shared_ptr<influx::Client> client_;
    InfluxStoreOptions options_;
};

// Deletes every point of the guest (tag kvm_name equal to the name) from
// each non-empty bucket of the two, over all time up to now. Failures are
// logged per bucket and never returned. Deadline 10 s for all calls.
void ClearInfluxDbData(influx::Client& client, const std::string& org, const std::string& vmName,
                       const std::string& bucket0, const std::string& bucket1);

// The Flux query of one measurement of one guest over the last 30 days.
std::string GuestHistoryQuery(const std::string& bucket, const std::string& measurement, const std::string& vmName);

}  // namespace vantrel::service

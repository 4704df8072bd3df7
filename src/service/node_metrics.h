#pragma once
// The host's figures from one reading of its counters, measured against the
// previous reading of the same node.
//
// The previous readings live in one cache (the node service's) shared by the
// collector and the live route: every reading replaces the node's entry, so
// CPU use and rates always cover the time since the previous reading,
// whoever took it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/node.h"
#include "utils/metrics/host_stats.h"

namespace vantrel::service {

// Node id -> last reading.
class NodeCache {
public:
    // Stores `current` and returns the reading it replaced, in one step, so
    // that two readings at once each measure against a whole reading.
    std::optional<model::NodeSnapshot> Exchange(const std::string& nodeID, const model::NodeSnapshot& current);
    std::optional<model::NodeSnapshot> Load(const std::string& nodeID) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, model::NodeSnapshot> map_;
};

// The figures of `reading`, taken at `now` (monotonic, for the rates) and
// `wallNow` (the time stamp), against the node's previous reading in
// `cache`, which it replaces. Never fails: a group that could not be read
// leaves its figures at 0. Without a previous reading, or when no time has
// passed since it, CPU use and rates are 0; a counter below its previous
// value (an interface or a device went away) gives a rate of 0.
model::NodeMetrics CalculateNodeMetrics(const std::string& nodeID, const metrics::HostReading& reading,
                                        std::chrono::steady_clock::time_point now, SystemTime wallNow,
                                        NodeCache& cache);

// One reading of `source` now, then CalculateNodeMetrics.
model::NodeMetrics FetchNodeMetrics(const std::string& nodeID, metrics::HostStatsSource& source, NodeCache& cache);

}  // namespace vantrel::service

#pragma once
// A small client of the InfluxDB 2 HTTP API.
//
// No C++ client of InfluxDB 2 is packaged for this system, so the agent
// speaks the few calls it needs itself, over its HTTP client (utils/http):
// organisation and bucket look-up, bucket creation and update, line-protocol
// writes, Flux queries answered in annotated CSV, and deletion by time range
// and predicate.
//
// The client is safe for concurrent use: each call borrows a kept-alive
// connection from a small pool (or opens one) and returns it afterwards.
// Every call takes an optional deadline that bounds the whole call; with or
// without one, the connect and every stretch without a byte sent or
// received are bounded by the client's time-outs, so a silent server cannot
// hold a call forever. The API token is sent in the Authorization header and
// never appears in an error text. Every call may be sent twice (the HTTP
// client's stale-connection retry), except bucket creation, which goes out
// on a connection of its own: a write of the same points replaces them, a
// delete or an update repeats harmlessly, and look-ups and queries only
// read.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/http/client.h"
#include "utils/influx/annotated_csv.h"

namespace vantrel::influx {

class BatchWriter;
struct WriterOptions;

using Deadline = http::Deadline;

inline Deadline After(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct ClientOptions {
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
    // Longest stretch without a byte sent or received (checked about once a second).
    std::chrono::milliseconds ioTimeout = std::chrono::seconds(30);
    size_t idleConnections = 4;  // kept-alive connections kept for reuse
};

struct Organization {
    std::string id;
    std::string name;
};

struct RetentionRule {
    std::string type = "expire";
    int64_t everySeconds = 0;
};

struct Bucket {
    std::string id;
    std::string name;
    std::string orgID;
    std::vector<RetentionRule> retentionRules;  // empty: kept forever
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // `url`: "http://host:port" or "https://host:port", optionally followed
    // by a path prefix. An invalid URL is an error.
    static Result<std::shared_ptr<Client>> Create(const std::string& url, const std::string& token,
                                                  ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& Url() const { return url_; }
    // The endpoints of the organisation and bucket calls (for the log).
    std::string OrganizationsEndpoint() const { return url_ + "/api/v2/orgs"; }
    std::string BucketsEndpoint() const { return url_ + "/api/v2/buckets"; }

    // The organisation of that name; not found is an error (kind NotFound).
    Result<Organization> FindOrganization(const std::string& name, Deadline deadline = {});
    // The bucket of that name in the organisation named `org`; nullopt when
    // there is none.
    Result<std::optional<Bucket>> FindBucket(const std::string& name, const std::string& org, Deadline deadline = {});
    Result<Bucket> CreateBucket(const std::string& orgID, const std::string& name,
                                const std::vector<RetentionRule>& rules, Deadline deadline = {});
    // Replaces the retention rules of the bucket (by its id).
    Result<Bucket> UpdateBucket(const Bucket& bucket, Deadline deadline = {});

    // Deletes the points of the bucket within [start, stop] that match the
    // predicate (empty: all of them).
    Status DeleteData(const std::string& org, const std::string& bucket, Timestamp start, Timestamp stop,
                      const std::string& predicate, Deadline deadline = {});

    // Runs a Flux query; every result row is handed to `onRow` while the
    // answer streams in. `answered` (optional) tells whether the server
    // accepted the query, so that a caller can tell a query that could not
    // run from a result that broke off part-way.
    Status Query(const std::string& org, const std::string& flux, const AnnotatedCsvReader::RowFn& onRow,
                 Deadline deadline = {}, bool* answered = nullptr);

    // Sends lines of line protocol (nanosecond times), one request.
    Status WriteLines(const std::string& org, const std::string& bucket, const std::string& body,
                      Deadline deadline = {});

    // The non-blocking batching writer of a bucket. The client keeps track of
    // its writers: Close flushes and stops each of them.
    std::shared_ptr<BatchWriter> Writer(const std::string& org, const std::string& bucket);
    std::shared_ptr<BatchWriter> Writer(const std::string& org, const std::string& bucket,
                                        const WriterOptions& options);

    // Flushes and stops every writer, then drops the pooled connections.
    // Idempotent; later calls still work on fresh connections.
    void Close();

    // Number of HTTP requests sent so far (for measurements).
    uint64_t RequestCount() const;

private:
    struct Answer {
        int status = 0;
        std::string body;
    };
    struct Target {
        std::string method;
        std::string path;  // with its query, below the URL's prefix
        std::string contentType;
        std::string body;
        bool repeatable = true;
    };

    Client(std::string url, const std::string& token, const ClientOptions& options);

    // Sends one request. A `stream` receiver gets the body of a 2xx answer
    // as it arrives (the Answer's body is then empty).
    Result<Answer> exchange(const Target& t, Deadline deadline,
                            const std::function<Status(std::string_view)>* stream = nullptr);

    std::string url_;  // scheme://host:port followed by the path prefix, no trailing slash
    http::Client http_;

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<BatchWriter>> writers_;
    uint64_t requests_ = 0;
};

// Text of an error answer of the server: "<code>: <message>" from its JSON
// error body, else the status and the start of the body.
std::string AnswerError(int status, const std::string& body);

// Percent-encodes a query or path component.
std::string UrlEncode(std::string_view s);

}  // namespace vantrel::influx

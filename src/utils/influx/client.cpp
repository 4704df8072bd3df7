/*
 * Speaks the InfluxDB v2 HTTP API: organizations, buckets, deletes, Flux queries and line protocol
 * writes. The public calls build a target and go through exchange, which applies the deadline,
 * counts the request and reports transport failures; the callers then judge the HTTP status and
 * parse the body. A query streams its answer through an AnnotatedCsvReader, so rows reach the
 * caller while the body is still arriving. Writers created here hold the client alive, while the
 * client keeps only weak references to them so that Close can stop them. mutex_ guards the request
 * count and the writer list, and is not held during a request.
 */
#include "utils/influx/client.h"

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "utils/influx/batch_writer.h"
#include "utils/influx/time_text.h"

namespace vantrel::influx {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Parsing with exceptions off gives a discarded value for bad input. Arrays and bare values are
// refused too, so callers can look up keys directly.
Result<Json> parseJson(const std::string& body, const char* what) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Fail(std::string("InfluxDB 返回的") + what + "不是有效的 JSON", ErrorKind::Invalid);
    return j;
}

// A missing key, a null and a value of another type all give an empty string, so callers cannot
// tell them apart.
std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Bucket bucketFromJson(const Json& j) {
    Bucket b;
    b.id = str(j, "id");
    b.name = str(j, "name");
    b.orgID = str(j, "orgID");
    if (auto it = j.find("retentionRules"); it != j.end() && it->is_array()) {
        for (const auto& r : *it) {
            if (!r.is_object()) continue;
            RetentionRule rule;
            rule.type = str(r, "type");
            // Without an integer here the rule keeps the default of its struct; the rule itself is
            // still added.
            if (auto e = r.find("everySeconds"); e != r.end() && e->is_number_integer())
                rule.everySeconds = e->get<int64_t>();
            b.retentionRules.push_back(rule);
        }
    }
    return b;
}

// No rules give an empty array, not null.
Json rulesToJson(const std::vector<RetentionRule>& rules) {
    Json arr = Json::array();
    for (const auto& r : rules) arr.push_back({{"type", r.type}, {"everySeconds", r.everySeconds}});
    return arr;
}

// Meant for statuses the caller has already found to be failures. The kind steers BatchWriter:
// Unavailable, which covers 429 and the 5xx range, is sent again, while 400, 404, 409 and 422 drop
// the batch at once.
ErrorKind kindOf(int status) {
    if (status == 404) return ErrorKind::NotFound;
    if (status == 409 || status == 422) return ErrorKind::Conflict;
    if (status == 400) return ErrorKind::Invalid;
    return ErrorKind::Unavailable;
}

}  // namespace

std::string UrlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum and would index
    // outside hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Works byte by byte: a space (0x20) becomes %20, and a two-byte UTF-8 character
            // becomes two escapes.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Prefers the code and message of a JSON error. Otherwise it gives the status with at most 200
// bytes of the body, so a 502 with an empty body reads "HTTP 502".
std::string AnswerError(int status, const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_object()) {
        std::string code = str(j, "code"), message = str(j, "message");
        if (!code.empty() || !message.empty()) return code + ": " + message;
    }
    std::string head = body.substr(0, 200);
    return fmt::format("HTTP {}{}{}", status, head.empty() ? "" : ": ", head);
}

Result<std::shared_ptr<Client>> Client::Create(const std::string& url, const std::string& token,
                                               ClientOptions options) {
    // Group 1 is scheme and host, group 2 the optional path. A query or fragment does not match,
    // since API paths are appended to the result.
    static const std::regex form(R"(^(https?://[^/?#\s]+)(/[^?#\s]*)?$)", std::regex::icase);
    std::smatch m;
    if (!std::regex_match(url, m, form) || !http::IsHttpUrl(url))
        return Fail("无效的 InfluxDB 地址: " + url, ErrorKind::Invalid);
    // Request paths begin with a slash, so trailing ones are cut: "/influx/" becomes "/influx" and
    // a lone "/" becomes empty.
    std::string prefix = m[2].str();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // The client has to be owned by a shared_ptr, because Writer calls shared_from_this.
    return std::shared_ptr<Client>(new Client(m[1].str() + prefix, token, options));
}

namespace {

http::ClientOptions httpOptions(const std::string& token, const ClientOptions& options) {
    http::ClientOptions o;
    o.timeouts.connect = options.connectTimeout;
    o.timeouts.stall = options.ioTimeout;
    o.idleConnections = options.idleConnections;
    o.headers = {{"Authorization", "Token " + token}, {"User-Agent", "vantrel-server"}};
    return o;
}

}  // namespace

// http_ is built from the member url_, as the parameter has been moved from by then; url_ must
// therefore stay declared before http_.
Client::Client(std::string url, const std::string& token, const ClientOptions& options)
    : url_(std::move(url)), http_(url_, httpOptions(token, options)) {}

Client::~Client() = default;

uint64_t Client::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Any HTTP status that arrives is a success here and is left to the caller. An error means that
// the deadline passed, the transport failed or the stream receiver refused a piece.
Result<Client::Answer> Client::exchange(const Target& t, Deadline deadline,
                                        const std::function<Status(std::string_view)>* stream) {
    // A deadline already reached fails before the request is counted or sent.
    if (deadline && *deadline <= steady_clock::now())
        return Fail(fmt::format("请求 InfluxDB 超时 ({} {})", t.method, t.path), ErrorKind::Timeout);
    http::Request req;
    req.method = t.method;
    req.path = t.path;
    req.contentType = t.contentType;
    req.body = t.body;
    req.repeatable = t.repeatable;
    req.deadline = deadline;
    if (t.method == "POST" && t.path.rfind("/api/v2/query", 0) == 0)
        req.headers.emplace_back("Accept", "application/csv");
    http::BodyReader reader;
    Status streamStatus;
    if (stream)
        reader.sink = [&](std::string_view piece) {
            // Kept in a local as well as returned, so the receiver's error can be told from a
            // transport error after Send.
            streamStatus = (*stream)(piece);
            return streamStatus;
        };
    {
        std::lock_guard lock(mutex_);
        // Counts requests about to be sent, including those that then fail.
        ++requests_;
    }
    auto reply = http_.Send(req, stream ? &reader : nullptr);
    // A receiver's own error goes back as it is.
    if (!streamStatus) return Fail(streamStatus.error());
    if (!reply) {
        const Error& e = reply.error();
        // The kind is carried over with the new text, because BatchWriter decides on it whether to
        // retry.
        return Fail(Error(fmt::format("请求 InfluxDB 失败 ({} {}{}): {}", t.method, url_, t.path, e.text()), e.kind()));
    }
    return Answer{reply->status, std::move(reply->body)};
}

Result<Organization> Client::FindOrganization(const std::string& name, Deadline deadline) {
    auto a = exchange({"GET", "/api/v2/orgs?org=" + UrlEncode(name), "", ""}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "组织列表");
    if (!j) return Fail(j.error());
    if (auto it = j->find("orgs"); it != j->end() && it->is_array()) {
        // The name is compared again, so only an exact match is accepted whatever the server
        // lists.
        for (const auto& o : *it)
            if (o.is_object() && str(o, "name") == name) return Organization{str(o, "id"), str(o, "name")};
    }
    return Fail("organization '" + name + "' not found", ErrorKind::NotFound);
}

// A bucket that is not in the list is a success with an empty optional, unlike FindOrganization,
// which reports NotFound. Errors are left for failed requests, error statuses and unreadable
// answers.
Result<std::optional<Bucket>> Client::FindBucket(const std::string& name, const std::string& org, Deadline deadline) {
    auto a = exchange({"GET", "/api/v2/buckets?name=" + UrlEncode(name) + "&org=" + UrlEncode(org), "", ""}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "桶列表");
    if (!j) return Fail(j.error());
    if (auto it = j->find("buckets"); it != j->end() && it->is_array()) {
        for (const auto& b : *it)
            if (b.is_object() && str(b, "name") == name) return std::optional<Bucket>(bucketFromJson(b));
    }
    return std::optional<Bucket>();
}

Result<Bucket> Client::CreateBucket(const std::string& orgID, const std::string& name,
                                    const std::vector<RetentionRule>& rules, Deadline deadline) {
    Json body = {{"orgID", orgID}, {"name", name}, {"retentionRules", rulesToJson(rules)}};
    // Not repeatable: a second creation of the same bucket is refused.
    auto a = exchange({"POST", "/api/v2/buckets", "application/json", body.dump(), false}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 201 && a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "桶");
    if (!j) return Fail(j.error());
    // Built from the answer, so the result carries the ID the server assigned.
    return bucketFromJson(*j);
}

Result<Bucket> Client::UpdateBucket(const Bucket& bucket, Deadline deadline) {
    // The ID forms the request path, so the bucket should come from FindBucket or CreateBucket.
    if (bucket.id.empty()) return Fail("桶 [" + bucket.name + "] 没有 ID", ErrorKind::Invalid);
    // Only the name and the retention rules are sent; a changed orgID has no effect.
    Json body = {{"name", bucket.name}, {"retentionRules", rulesToJson(bucket.retentionRules)}};
    auto a = exchange({"PATCH", "/api/v2/buckets/" + UrlEncode(bucket.id), "application/json", body.dump()}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "桶");
    if (!j) return Fail(j.error());
    return bucketFromJson(*j);
}

Status Client::DeleteData(const std::string& org, const std::string& bucket, Timestamp start, Timestamp stop,
                          const std::string& predicate, Deadline deadline) {
    Json body = {{"start", FormatTime(start)}, {"stop", FormatTime(stop)}};
    // An empty predicate is left out of the body instead of being sent as an empty string.
    if (!predicate.empty()) body["predicate"] = predicate;
    auto a = exchange({"POST", "/api/v2/delete?org=" + UrlEncode(org) + "&bucket=" + UrlEncode(bucket),
                       "application/json", body.dump()},
                      deadline);
    if (!a) return Fail(a.error());
    if (a->status != 204 && a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    return {};
}

// Rows are handed to onRow during the request, so some may have been processed before an error is
// returned. An error from onRow stops the reading and comes back through Feed and exchange.
Status Client::Query(const std::string& org, const std::string& flux, const AnnotatedCsvReader::RowFn& onRow,
                     Deadline deadline, bool* answered) {
    // Becomes true with the first piece of the body or a 200 status. While it is false, no row has
    // reached onRow.
    if (answered) *answered = false;
    // The reader depends on this dialect: it takes column types and defaults from the annotations,
    // splits at commas and expects a header row.
    Json body = {
        {"query", flux},
        {"type", "flux"},
        {"dialect", {{"annotations", {"datatype", "group", "default"}}, {"delimiter", ","}, {"header", true}}}};
    AnnotatedCsvReader reader(onRow);
    std::function<Status(std::string_view)> feed = [&](std::string_view chunk) {
        if (answered) *answered = true;
        return reader.Feed(chunk);
    };
    auto a =
        exchange({"POST", "/api/v2/query?org=" + UrlEncode(org), "application/json", body.dump()}, deadline, &feed);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    if (answered) *answered = true;
    // Processes a last row without a line feed and reports a quoted cell left open, so a 200
    // status can still end in an error.
    return reader.Finish();
}

Status Client::WriteLines(const std::string& org, const std::string& bucket, const std::string& body,
                          Deadline deadline) {
    // precision=ns makes the server read the timestamps in the body as nanoseconds, so the lines
    // must be written in that unit.
    auto a = exchange({"POST", "/api/v2/write?org=" + UrlEncode(org) + "&bucket=" + UrlEncode(bucket) + "&precision=ns",
                       "text/plain; charset=utf-8", body},
                      deadline);
    if (!a) return Fail(a.error());
    if (a->status != 204 && a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    return {};
}

std::shared_ptr<BatchWriter> Client::Writer(const std::string& org, const std::string& bucket) {
    return Writer(org, bucket, WriterOptions{});
}

std::shared_ptr<BatchWriter> Client::Writer(const std::string& org, const std::string& bucket,
                                            const WriterOptions& options) {
    // Each call makes a new writer with its own thread and queue, even for a bucket that already
    // has one.
    auto w = std::make_shared<BatchWriter>(shared_from_this(), org, bucket, options);
    std::lock_guard lock(mutex_);
    // Drops entries of destroyed writers, so the list does not grow with every writer ever made.
    std::erase_if(writers_, [](const auto& p) { return p.expired(); });
    writers_.push_back(w);
    return w;
}

void Client::Close() {
    std::vector<std::weak_ptr<BatchWriter>> writers;
    {
        std::lock_guard lock(mutex_);
        // The list is taken under the lock but the writers are closed outside it: their Close
        // joins a thread that may still send through exchange, which needs the same mutex, so
        // holding it would deadlock.
        writers.swap(writers_);
    }
    for (auto& w : writers)
        if (auto p = w.lock()) p->Close();
    // Comes after the writers, whose last batches still use these connections.
    http_.CloseIdle();
}

}  // namespace vantrel::influx

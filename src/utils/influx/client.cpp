#include "utils/influx/client.h"

#include <algorithm>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "utils/influx/batch_writer.h"
#include "utils/influx/time_text.h"

namespace vantrel::influx {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

constexpr size_t kErrorBodyLimit = 64 * 1024;

Result<Json> parseJson(const std::string& body, const char* what) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Fail(std::string("InfluxDB 返回的") + what + "不是有效的 JSON", ErrorKind::Invalid);
    return j;
}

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
            if (auto e = r.find("everySeconds"); e != r.end() && e->is_number_integer())
                rule.everySeconds = e->get<int64_t>();
            b.retentionRules.push_back(rule);
        }
    }
    return b;
}

Json rulesToJson(const std::vector<RetentionRule>& rules) {
    Json arr = Json::array();
    for (const auto& r : rules) arr.push_back({{"type", r.type}, {"everySeconds", r.everySeconds}});
    return arr;
}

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
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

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
    static const std::regex form(R"(^(https?://[^/?#\s]+)(/[^?#\s]*)?$)", std::regex::icase);
    std::smatch m;
    if (!std::regex_match(url, m, form)) return Fail("无效的 InfluxDB 地址: " + url, ErrorKind::Invalid);
    std::string prefix = m[2].str();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string base = m[1].str() + prefix;
    return std::shared_ptr<Client>(new Client(base, m[1].str(), prefix, token, options));
}

Client::Client(std::string url, std::string origin, std::string prefix, std::string token, ClientOptions options)
    : url_(std::move(url)),
      origin_(std::move(origin)),
      prefix_(std::move(prefix)),
      token_(std::move(token)),
      options_(options) {}

Client::~Client() = default;

uint64_t Client::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::unique_ptr<httplib::Client> Client::acquire(bool& reused) {
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            reused = true;
            return c;
        }
    }
    reused = false;
    auto c = std::make_unique<httplib::Client>(origin_);
    c->set_keep_alive(true);
    return c;
}

void Client::release(std::unique_ptr<httplib::Client> c) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < options_.idleConnections) idle_.push_back(std::move(c));
}

Result<Client::Answer> Client::exchange(const Target& t, Deadline deadline,
                                        const std::function<Status(std::string_view)>* stream) {
    for (int attempt = 0;; ++attempt) {
        milliseconds connectLimit = options_.connectTimeout, ioLimit = options_.ioTimeout;
        if (deadline) {
            auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
            if (left <= milliseconds(0))
                return Fail(fmt::format("请求 InfluxDB 超时 ({} {})", t.method, t.path), ErrorKind::Timeout);
            connectLimit = std::min(connectLimit, left);
            ioLimit = std::min(ioLimit, left);
        }
        bool reused = false;
        auto cli = acquire(reused);
        cli->set_connection_timeout(connectLimit);
        cli->set_read_timeout(ioLimit);
        cli->set_write_timeout(ioLimit);

        httplib::Request req;
        req.method = t.method;
        req.path = prefix_ + t.path;
        req.headers = {{"Authorization", "Token " + token_}, {"User-Agent", "vantrel-server"}};
        if (!t.contentType.empty()) req.headers.emplace("Content-Type", t.contentType);
        if (t.method == "POST" && t.path.rfind("/api/v2/query", 0) == 0)
            req.headers.emplace("Accept", "application/csv");
        req.body = t.body;

        Answer ans;
        Status streamStatus;
        bool received = false;
        if (stream) {
            req.response_handler = [&](const httplib::Response& r) {
                ans.status = r.status;
                return true;
            };
            req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
                received = true;
                if (ans.status / 100 == 2) {
                    streamStatus = (*stream)(std::string_view(data, n));
                    return static_cast<bool>(streamStatus);
                }
                if (ans.body.size() < kErrorBodyLimit)
                    ans.body.append(data, std::min(n, kErrorBodyLimit - ans.body.size()));
                return true;
            };
        }
        auto res = cli->send(req);
        if (!streamStatus) return Fail(streamStatus.error());
        if (res) {
            release(std::move(cli));
            ans.status = res->status;
            if (!stream) ans.body = std::move(res->body);
            return ans;
        }
        // A kept-alive connection the server has closed meanwhile fails
        // before anything is read: try once more on a fresh one.
        if (reused && !received && attempt == 0 && res.error() != httplib::Error::Canceled) continue;
        const bool timedOut = res.error() == httplib::Error::Read || res.error() == httplib::Error::Write ||
                              res.error() == httplib::Error::ConnectionTimeout;
        return Fail(Error(
            fmt::format("请求 InfluxDB 失败 ({} {}{}): {}", t.method, url_, t.path, httplib::to_string(res.error())),
            timedOut ? ErrorKind::Timeout : ErrorKind::Unavailable));
    }
}

Result<Organization> Client::FindOrganization(const std::string& name, Deadline deadline) {
    auto a = exchange({"GET", "/api/v2/orgs?org=" + UrlEncode(name), "", ""}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "组织列表");
    if (!j) return Fail(j.error());
    if (auto it = j->find("orgs"); it != j->end() && it->is_array()) {
        for (const auto& o : *it)
            if (o.is_object() && str(o, "name") == name) return Organization{str(o, "id"), str(o, "name")};
    }
    return Fail("organization '" + name + "' not found", ErrorKind::NotFound);
}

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
    auto a = exchange({"POST", "/api/v2/buckets", "application/json", body.dump()}, deadline);
    if (!a) return Fail(a.error());
    if (a->status != 201 && a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    auto j = parseJson(a->body, "桶");
    if (!j) return Fail(j.error());
    return bucketFromJson(*j);
}

Result<Bucket> Client::UpdateBucket(const Bucket& bucket, Deadline deadline) {
    if (bucket.id.empty()) return Fail("桶 [" + bucket.name + "] 没有 ID", ErrorKind::Invalid);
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
    if (!predicate.empty()) body["predicate"] = predicate;
    auto a = exchange({"POST", "/api/v2/delete?org=" + UrlEncode(org) + "&bucket=" + UrlEncode(bucket),
                       "application/json", body.dump()},
                      deadline);
    if (!a) return Fail(a.error());
    if (a->status != 204 && a->status != 200) return Fail(AnswerError(a->status, a->body), kindOf(a->status));
    return {};
}

Status Client::Query(const std::string& org, const std::string& flux, const AnnotatedCsvReader::RowFn& onRow,
                     Deadline deadline, bool* answered) {
    if (answered) *answered = false;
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
    return reader.Finish();
}

Status Client::WriteLines(const std::string& org, const std::string& bucket, const std::string& body,
                          Deadline deadline) {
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
    auto w = std::make_shared<BatchWriter>(shared_from_this(), org, bucket, options);
    std::lock_guard lock(mutex_);
    std::erase_if(writers_, [](const auto& p) { return p.expired(); });
    writers_.push_back(w);
    return w;
}

void Client::Close() {
    std::vector<std::weak_ptr<BatchWriter>> writers;
    {
        std::lock_guard lock(mutex_);
        writers.swap(writers_);
    }
    for (auto& w : writers)
        if (auto p = w.lock()) p->Close();
    std::lock_guard lock(mutex_);
    idle_.clear();
}

}  // namespace vantrel::influx

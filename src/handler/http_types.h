#pragma once
// The transport-neutral request and reply that handlers see. The router
// fills a Request from the HTTP server and writes the Reply back.

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bind.h"
#include "core/op_context.h"
#include "model/response.h"

namespace vantrel::handler {

// The header fields of a request, in arrival order. Names compare without
// letter case; of repeated fields the first counts. A request carries a
// handful of fields, so a flat list beats a tree.
class Headers {
public:
    // Adds a field unless one of that name is already there.
    void Add(std::string name, std::string value);
    // The value of the first field named `name`; nullptr when absent.
    const std::string* Find(std::string_view name) const;
    size_t size() const { return fields_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string remoteAddr;
    std::map<std::string, std::string> pathParams;
    std::multimap<std::string, std::string> query;
    Headers headers;
    // Stopped when the caller's connection ends before the reply is sent
    // (the caller closed or reset it, or the front closed it): whatever the
    // handler still does for this request is of no use to anybody.
    std::stop_token stop;

    // The request's own end for the operations it runs: its stop token, and
    // a deadline that bounds nothing their own time-outs do not.
    OpContext Context() const { return OpContext(stop, OpContext::Clock::now() + std::chrono::hours(24)); }

    // Path parameter by name; empty when absent.
    std::string Param(const std::string& name) const;
    // First query value by name; empty when absent.
    std::string Query(const std::string& name) const;
    bool HasQuery(const std::string& name) const { return query.count(name) > 0; }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
};

// Handler replies always go out with HTTP 200; the envelope carries the outcome.
inline Reply Ok(const model::Json& data = model::Json::object()) { return Reply{200, model::SuccessBody(data)}; }
inline Reply Bad(const std::string& text) { return Reply{200, model::ErrorBody(text)}; }

// What a handler returns: the data object of a code-200 envelope, or an
// error whose text becomes the data of a code-400 envelope.
using Outcome = Result<model::Json>;

// An empty data object: {}.
inline Outcome Done() { return model::Json::object(); }

// The reply of a route that starts work: {"taskid": <id>}.
inline Outcome TaskStarted(const Result<std::string>& id) {
    if (!id) return Fail(id.error());
    return model::Json{{"taskid", *id}};
}

// The reply of an outcome (always HTTP 200; the envelope carries it).
inline Reply ToReply(const Outcome& outcome) { return outcome ? Ok(*outcome) : Bad(outcome.error().text()); }

// The one bind-then-reply step of the routes that take a body: binds `R`
// from the body, runs `fn` on it and replies with its outcome. A binding
// failure replies code 400 with the binding error's text, or with
// `fixedRefusal` for the routes whose refusal text is fixed.
template <typename R, typename Fn>
Reply BindAndRun(const Request& req, Fn&& fn, const char* fixedRefusal = nullptr) {
    auto body = bind::FromJson<R>(req.body);
    if (!body) return Bad(fixedRefusal ? std::string(fixedRefusal) : body.error().text());
    return ToReply(fn(std::move(*body)));
}

}  // namespace vantrel::handler

#pragma once
// The route table: method + path pattern -> guard + handler.
//
// Paths match exactly and case-sensitively; a segment ":name" matches one
// whole path segment (possibly empty) and is passed to the handler as a path
// parameter. Groups only prefix paths and choose the guard of their routes.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "handler/http_types.h"

namespace vantrel::router {

enum class Guard { None, Full, KeyOnly };

using HandlerFn = std::function<handler::Reply(const handler::Request&)>;

// Where a handler runs: on the handler pool (the default: it may block on
// libvirt, a program or the database), or right on the I/O thread that read
// the request, for the few handlers that only read memory (the health route,
// task polls), so that they answer even when every pool worker is stuck.
enum class Exec { Pool, Inline };

struct Route {
    std::string method;
    std::string pattern;
    Guard guard = Guard::None;
    HandlerFn handler;
    Exec exec = Exec::Pool;
};

struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
};

class RouteTable;

class RouteGroup {
public:
    RouteGroup(RouteTable& table, std::string prefix, Guard guard)
        : table_(table), prefix_(std::move(prefix)), guard_(guard) {}

    // A sub-group; its routes carry `guard`.
    RouteGroup Group(const std::string& path, Guard guard) const { return RouteGroup(table_, prefix_ + path, guard); }
    RouteGroup Group(const std::string& path) const { return Group(path, guard_); }

    void Handle(const std::string& method, const std::string& path, HandlerFn fn) const;
    void Handle(const std::string& method, const std::string& path, Guard guard, HandlerFn fn,
                Exec exec = Exec::Pool) const;
    // A route whose handler takes the body bound to `R` and returns an
    // outcome: the binding and the reply are the router's (handler::BindAndRun).
    // `fixedRefusal`: the route's own text for every binding failure.
    template <typename R, typename H>
    void Bound(const std::string& method, const std::string& path, H* h, handler::Outcome (H::*fn)(R),
               const char* fixedRefusal = nullptr) const {
        Handle(method, path, [h, fn, fixedRefusal](const handler::Request& req) {
            return handler::BindAndRun<R>(
                req, [&](R body) { return (h->*fn)(std::move(body)); }, fixedRefusal);
        });
    }
    // The same for a handler that also takes the request, to bind what it
    // runs to the request's end (Request::Context).
    template <typename R, typename H>
    void Bound(const std::string& method, const std::string& path, H* h,
               handler::Outcome (H::*fn)(R, const handler::Request&), const char* fixedRefusal = nullptr) const {
        Handle(method, path, [h, fn, fixedRefusal](const handler::Request& req) {
            return handler::BindAndRun<R>(
                req, [&](R body) { return (h->*fn)(std::move(body), req); }, fixedRefusal);
        });
    }
    // A route whose handler reads the request itself (query or path
    // parameters) and returns an outcome.
    template <typename H>
    void Plain(const std::string& method, const std::string& path, H* h,
               handler::Outcome (H::*fn)(const handler::Request&), Exec exec = Exec::Pool) const {
        Handle(
            method, path, guard_, [h, fn](const handler::Request& req) { return handler::ToReply((h->*fn)(req)); },
            exec);
    }

    void GET(const std::string& path, HandlerFn fn) const { Handle("GET", path, std::move(fn)); }
    void POST(const std::string& path, HandlerFn fn) const { Handle("POST", path, std::move(fn)); }
    void PUT(const std::string& path, HandlerFn fn) const { Handle("PUT", path, std::move(fn)); }
    void DELETE(const std::string& path, HandlerFn fn) const { Handle("DELETE", path, std::move(fn)); }

private:
    RouteTable& table_;
    std::string prefix_;
    Guard guard_;
};

class RouteTable {
public:
    RouteGroup Root(Guard guard = Guard::None) { return RouteGroup(*this, "", guard); }
    void Add(Route route);

    // The route for `method` and `path`, or a Match without route.
    Match Find(const std::string& method, const std::string& path) const;
    const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

private:
    std::vector<std::unique_ptr<Route>> routes_;
    // Method, then path: found without building a key per request.
    std::unordered_map<std::string, std::unordered_map<std::string, const Route*>> exact_;
    std::vector<const Route*> patterned_;
};

}  // namespace vantrel::router

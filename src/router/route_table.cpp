/*
 * Registers routes and looks them up by method and path. RouteGroup only builds the full pattern
 * and passes a Route to RouteTable::Add, which owns it and indexes it by shape: literal patterns
 * go into a hash map, those containing "/:" into a list that Find scans in insertion order. A
 * literal match wins over the list.
 */
#include "router/route_table.h"

#include <stdexcept>

namespace vantrel::router {
namespace {

// Empty segments are kept, so "/a/" gives "", "a", "" and does not match "/a". The views point
// into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

void RouteGroup::Handle(const std::string& method, const std::string& path, HandlerFn fn) const {
    Handle(method, path, guard_, std::move(fn));
}

void RouteGroup::Handle(const std::string& method, const std::string& path, Guard guard, HandlerFn fn,
                        Exec exec) const {
    table_.Add(Route{method, prefix_ + path, guard, std::move(fn), exec});
}

void RouteTable::Add(Route route) {
    // The pattern is looked up as if it were a request path, so a literal route must be added
    // before a ":name" pattern that covers it.
    if (Find(route.method, route.pattern).route)
        throw std::logic_error("duplicate route " + route.method + " " + route.pattern);
    // Routes are held by pointer so that their addresses survive growth of the vector; both
    // indexes and each Match keep such addresses.
    routes_.push_back(std::make_unique<Route>(std::move(route)));
    const Route* r = routes_.back().get();
    if (r->pattern.find("/:") == std::string::npos)
        exact_[r->method][r->pattern] = r;
    else
        patterned_.push_back(r);
}

Match RouteTable::Find(const std::string& method, const std::string& path) const {
    Match m;
    if (auto byMethod = exact_.find(method); byMethod != exact_.end()) {
        if (auto it = byMethod->second.find(path); it != byMethod->second.end()) {
            m.route = it->second;
            return m;
        }
    }
    const auto have = segments(path);
    for (const Route* r : patterned_) {
        if (r->method != method) continue;
        const auto want = segments(r->pattern);
        if (want.size() != have.size()) continue;
        std::map<std::string, std::string> params;
        bool ok = true;
        for (size_t i = 0; i < want.size() && ok; ++i) {
            if (!want[i].empty() && want[i].front() == ':')
                params[std::string(want[i].substr(1))] = std::string(have[i]);
            else
                ok = want[i] == have[i];
        }
        if (ok) {
            m.route = r;
            m.params = std::move(params);
            return m;
        }
    }
    return m;
}

}  // namespace vantrel::router

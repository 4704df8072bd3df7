#pragma once
// A stand-in for the SDN controller's REST interface on a free loopback
// port: records every request (method, path, body, client port) and answers
// from a table the test fills. Port descriptions are served per DPID from
// `portdesc`; POSTs answer `postStatus` with `postBody`. Like the real
// controller, it keeps a connection open for as many requests as the client
// sends.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace vantrel::test {

class FakeController {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::string body;
        int remotePort = 0;
    };

    FakeController() : server_([this](const LoopbackServer::Request& req) { return handle(req); }) {}

    int port() const { return server_.port(); }
    std::string url() const { return server_.url(); }

    void SetGet(const std::string& path, int status, const std::string& body) {
        std::lock_guard lock(mu_);
        getReplies_[path] = {status, body};
    }
    // A port description for `dpid`: {"<dpid>": [ {"name":..,"port_no":..}, ... ]}.
    void SetPorts(uint64_t dpid, const std::string& portsJsonList) {
        SetGet("/stats/portdesc/" + std::to_string(dpid), 200,
               "{\"" + std::to_string(dpid) + "\":" + portsJsonList + "}");
    }
    void SetPostReply(int status, const std::string& body) {
        std::lock_guard lock(mu_);
        postStatus_ = status;
        postBody_ = body;
    }
    // Called with every POST before it is answered (outside the table's
    // lock, so it may change the replies): a test's model of the switch.
    void SetPostHook(std::function<void(const std::string& path, const std::string& body)> hook) {
        std::lock_guard lock(mu_);
        postHook_ = std::move(hook);
    }
    void SetDelay(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        delay_ = d;
    }

    std::vector<Seen> Requests() const {
        std::vector<Seen> out;
        for (const auto& r : server_.Requests()) out.push_back({r.method, r.path, r.body, r.remotePort});
        return out;
    }
    std::vector<Seen> Posts() const {
        std::vector<Seen> out;
        for (auto& s : Requests())
            if (s.method == "POST") out.push_back(s);
        return out;
    }
    void Clear() { server_.Clear(); }

private:
    LoopbackServer::Response handle(const LoopbackServer::Request& req) {
        if (req.method != "GET") {
            std::function<void(const std::string&, const std::string&)> hook;
            {
                std::lock_guard lock(mu_);
                hook = postHook_;
            }
            if (hook) hook(req.path, req.body);
        }
        std::lock_guard lock(mu_);
        LoopbackServer::Response res;
        res.delay = delay_;
        if (req.method == "GET") {
            auto it = getReplies_.find(req.path);
            if (it == getReplies_.end()) {
                res.status = 404;
                res.body = "no such path";
            } else {
                res.status = it->second.first;
                res.body = it->second.second;
                res.contentType = "application/json";
            }
        } else {
            res.status = postStatus_;
            res.body = postBody_;
        }
        return res;
    }

    mutable std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> getReplies_;
    int postStatus_ = 200;
    std::string postBody_;
    std::chrono::milliseconds delay_{0};
    std::function<void(const std::string&, const std::string&)> postHook_;
    // Last: it stops (and joins its threads) before the tables above go.
    LoopbackServer server_;
};

}  // namespace vantrel::test

#pragma once
// A stand-in for the SDN controller's REST interface on a free loopback
// port: records every request (method, path, body, client port) and answers
// from a table the test fills. Port descriptions are served per DPID from
// `portdesc`; POSTs answer `postStatus` with `postBody`.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vantrel::test {

class FakeController {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::string body;
        int remotePort = 0;
    };

    FakeController() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            int delay = 0;
            {
                std::lock_guard lock(mu_);
                seen_.push_back({req.method, req.path, req.body, req.remote_port});
                delay = delayMs_;
                if (req.method == "GET") {
                    auto it = getReplies_.find(req.path);
                    if (it == getReplies_.end()) {
                        res.status = 404;
                        res.set_content("no such path", "text/plain");
                    } else {
                        res.status = it->second.first;
                        res.set_content(it->second.second, "application/json");
                    }
                } else {
                    res.status = postStatus_;
                    res.set_content(postBody_, "text/plain");
                }
            }
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        };
        // Like the real controller, keep a connection open for as many
        // requests as the client sends (httplib closes it after 5 by default).
        server_.set_keep_alive_max_count(100000);
        server_.Get(R"(/.*)", handle);
        server_.Post(R"(/.*)", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeController() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
    void SetDelay(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        delayMs_ = static_cast<int>(d.count());
    }

    std::vector<Seen> Requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<Seen> Posts() const {
        std::vector<Seen> out;
        for (auto& s : Requests())
            if (s.method == "POST") out.push_back(s);
        return out;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::map<std::string, std::pair<int, std::string>> getReplies_;
    int postStatus_ = 200;
    std::string postBody_;
    int delayMs_ = 0;
};

}  // namespace vantrel::test

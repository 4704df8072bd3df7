// Peer access without a peer: quoting for the peer's shell, peer
// addresses, the flow hand-over body, and the hand-over against a loopback
// HTTP server that answers the ways a peer agent may.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/loopback_server.h"
#include "model/migrated_flows.h"
#include "utils/db/time_text.h"
#include "utils/peer/flow_push.h"
#include "utils/peer/peer_address.h"
#include "utils/peer/remote_command.h"

namespace vantrel {
namespace {

using test::LoopbackReply;
using test::LoopbackServer;

// What /bin/sh makes of `line` (its standard output).
std::string shellOutput(const std::string& line) {
    std::string out;
    // popen hands the line to /bin/sh -c, so it is parsed by a real shell and not by a model of
    // one.
    FILE* p = ::popen(line.c_str(), "r");
    // The marker matches no expected output, so a shell that cannot be started fails the caller's
    // comparison instead of passing as empty output.
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // The exit status is dropped: callers judge by the text alone. It was appended by length, so
    // newlines and non-ASCII bytes arrive as the shell wrote them.
    return out;
}

// Each value is checked twice: against the exact quoted text where one is given, then by letting
// the shell take it apart again. The first pins the form, the second proves that the form means
// the same to the shell.
TEST(PeerShellQuote, EveryValueReachesTheShellAsOneWordUnchanged) {
    struct Case {
        std::string value;
        std::string quoted;  // expected text; empty: only the round trip is checked
    };
    // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped
    // quote and reopens: it's becomes 'it', \', 's' written without gaps. The empty value still
    // needs its pair of quotes; without them the shell would count 0 arguments and print "0|"
    // instead of "1|".
    const std::vector<Case> cases = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"a b", "'a b'"},
        {"line1\nline2", "'line1\nline2'"},
        {"$(touch /tmp/peer-quote-pwned)", "'$(touch /tmp/peer-quote-pwned)'"},
        {"`id` ${HOME} \\ \" ; & | * ? ~ # !", ""},
        {"-rf", "'-rf'"},
        {"中文 名称", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string q = peer::ShellQuote(c.value);
        if (!c.quoted.empty()) {
            EXPECT_EQ(q, c.quoted);
        }
        // One argument, byte for byte, nothing expanded or run.
        EXPECT_EQ(shellOutput("set -- " + q + "; printf '%s|%s' \"$#\" \"$1\""), "1|" + c.value);
    }
    // The $(touch ...) row would have created this file had the shell expanded it. access returns
    // 0 when the file exists, so the test also relies on no such file being there beforehand.
    EXPECT_NE(::access("/tmp/peer-quote-pwned", F_OK), 0);
}

TEST(PeerShellQuote, CommandLinesQuoteThePathAndCarryTheMode) {
    const std::string path = "/d/it's a $(x)";
    EXPECT_EQ(peer::MakeDirCommand(path), "mkdir -p -- " + peer::ShellQuote(path));
    // 0100644 is a full st_mode value: 0100000 marks a regular file and 0644 is the permission
    // part, the only part chmod may receive below. 42 is the expected size in bytes.
    const std::string rx = peer::ReceiveFileCommand(path, 0100644, 42);
    // rfind with position 0 matches only at the start. The umask has to come first, so that the
    // file cat creates is closed to group and others until the chmod at the end opens it.
    EXPECT_EQ(rx.rfind("umask 077 && ", 0), 0u) << rx;
    EXPECT_NE(rx.find("cat > " + peer::ShellQuote(path)), std::string::npos) << rx;
    EXPECT_NE(rx.find("-eq 42"), std::string::npos) << rx;
    EXPECT_NE(rx.find("&& chmod 0644 -- " + peer::ShellQuote(path)), std::string::npos) << rx;
    // Special bits are kept, the file type is not; no size, no check.
    const std::string setgid = peer::ReceiveFileCommand("/f", 0102750, std::nullopt);
    // 0102750 is 0100000 for the file type, 02000 for setgid and 0750 for permissions, which
    // leaves 2750.
    EXPECT_NE(setgid.find("chmod 2750 -- '/f'"), std::string::npos) << setgid;
    EXPECT_EQ(setgid.find("wc -c"), std::string::npos) << setgid;
}

TEST(PeerAddress, HostAndPortOrAClearError) {
    struct Case {
        std::string address;
        std::string host;  // expected host; empty: an error
        int port = 0;
        std::string error;  // fragment of the error
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:22", "127.0.0.1", 22, ""},      {"peer-b.example_x:2222", "peer-b.example_x", 2222, ""},
        {"[::1]:65535", "::1", 65535, ""},          {"127.0.0.1", "", 0, "目标机地址缺少端口"},
        {"[::1]", "", 0, "目标机地址缺少端口"},     {"127.0.0.1:", "", 0, "目标机地址端口无效"},
        {"h:0", "", 0, "目标机地址端口无效"},       {"h:65536", "", 0, "目标机地址端口无效"},
        {"h:22x", "", 0, "目标机地址端口无效"},     {"h:+22", "", 0, "目标机地址端口无效"},
        {"h:22:23", "", 0, "目标机地址端口无效"},   {":22", "", 0, "目标机地址主机无效"},
        {"root@h:22", "", 0, "目标机地址主机无效"}, {"h h:22", "", 0, "目标机地址主机无效"},
        {"[::1:22", "", 0, "目标机地址主机无效"},   {"[::1]x:22", "", 0, "目标机地址主机无效"},
        {"", "", 0, "目标机地址缺少端口"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto a = peer::ParsePeerAddress(c.address);
        if (c.host.empty()) {
            // Fatal on purpose: the lines below read the error, which exists only when parsing
            // failed.
            ASSERT_FALSE(a);
            EXPECT_NE(a.error().text().find(c.error), std::string::npos) << a.error().text();
            EXPECT_NE(a.error().text().find(c.address), std::string::npos) << a.error().text();
        } else {
            ASSERT_TRUE(a) << a.error().text();
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
        }
    }
}

model::FlowRecord sampleRecord(uint64_t id, std::string netName) {
    model::FlowRecord r;
    r.ID = id;
    // A fraction with nine significant digits shows any rounding on the way through text;
    // UpdatedAt below covers a time in whole seconds.
    r.CreatedAt = SystemTime(std::chrono::nanoseconds(1765000000123456789LL));
    r.UpdatedAt = SystemTime(std::chrono::seconds(1765000100));
    r.DPID = 2;
    // The low three bits of 35400000000 are zero, so OR with 7 adds 7 and gives 35400000007. That
    // is more than 32 bits hold, so a narrowed field would show.
    r.Cookie = 35400000000ULL | 7;
    r.TableID = 10;
    r.Priority = 200;
    r.NetName = std::move(netName);
    r.KvmId = 7;
    // JSON held as text: its quotes must be escaped inside the body and come back unchanged.
    r.MatchJSON = R"({"in_port":5,"eth_type":2048})";
    r.InstructionsJSON = R"([{"type":"GOTO_TABLE","table_id":20}])";
    return r;
}

// The body the sender writes is the body the receiving route reads, times
// to the nanosecond.
TEST(PeerFlowBody, RoundTripsThroughTheReceivingParser) {
    const std::vector<model::FlowRecord> records = {sampleRecord(11, "kvm7-0.1"), sampleRecord(12, "Obr-to-Fout")};
    auto body = model::EncodeMigratedFlows(records);
    ASSERT_TRUE(body) << body.error().text();
    auto parsed = model::ParseMigratedFlows(*body);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Equal sizes are required before the loop indexes the parsed list by the sender's positions.
    ASSERT_EQ(parsed->size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& want = records[i];
        const auto& got = (*parsed)[i];
        EXPECT_EQ(got.ID, want.ID);
        EXPECT_EQ(got.DPID, want.DPID);
        EXPECT_EQ(got.Cookie, want.Cookie);
        EXPECT_EQ(got.TableID, want.TableID);
        EXPECT_EQ(got.Priority, want.Priority);
        EXPECT_EQ(got.NetName, want.NetName);
        EXPECT_EQ(got.KvmId, want.KvmId);
        EXPECT_EQ(got.MatchJSON, want.MatchJSON);
        EXPECT_EQ(got.InstructionsJSON, want.InstructionsJSON);
        // The parsed record carries its times as text, so they are converted back before
        // comparison with the original time points.
        auto created = db::ParseDbTime(got.CreatedAt);
        ASSERT_TRUE(created) << got.CreatedAt;
        EXPECT_EQ(*created, want.CreatedAt);
        auto updated = db::ParseDbTime(got.UpdatedAt);
        ASSERT_TRUE(updated) << got.UpdatedAt;
        EXPECT_EQ(*updated, want.UpdatedAt);
    }
    // No records must still give a valid JSON array, not empty text.
    auto empty = model::EncodeMigratedFlows({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");
}

TEST(PeerFlowBody, TextThatIsNotUtf8FailsTheHandOver) {
    // The byte 0xff occurs in no valid UTF-8 text. The expected prefix is the serialization one,
    // not the request one, so the encoding and not the unreachable address ended the call.
    auto r = peer::PushFlowsToRemoteApi("http://127.0.0.1:1/x", {sampleRecord(1, std::string("bad\xff"))}, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("流表 JSON 序列化失败: ", 0), 0u) << r.error().text();
}

TEST(PeerFlowPush, OnlyThePeersSuccessEnvelopeIsASuccess) {
    struct Case {
        std::string name;
        LoopbackServer::Response reply;
        std::string error;  // expected text, or its start when it ends in "..."; empty: success
    };
    // The body is a valid success; only the 5 s delay against the 500 ms limit passed below makes
    // this row fail.
    const auto slow = LoopbackReply(200, R"({"code":200,"msg":"success","data":{}})",
                                    [](LoopbackServer::Response& r) { r.delay = std::chrono::seconds(5); });
    // HTTP 200 alone proves nothing: the envelope's own code decides, and a 200 without one is
    // reported as unconfirmed rather than failed. The reason shown is the envelope's data or error
    // text; where that is absent or empty, the whole body is shown.
    const std::vector<Case> cases = {
        {"accepted", LoopbackReply(200, R"({"code":200,"msg":"success","data":{}})"), ""},
        {"refused in the envelope",
         LoopbackReply(200, R"({"code":400,"msg":"error","data":"获取网卡 [kvm7-0.1] 的新 OVS 端口失败: x"})"),
         "目标机割接失败 (HTTP 200): 获取网卡 [kvm7-0.1] 的新 OVS 端口失败: x"},
        {"envelope without data text", LoopbackReply(200, R"({"code":500,"msg":"error"})"),
         R"(目标机割接失败 (HTTP 200): {"code":500,"msg":"error"})"},
        {"200 that is no envelope", LoopbackReply(200, "ok"), "目标机割接结果无法确认 (HTTP 200), 响应: ok"},
        {"200 without a code", LoopbackReply(200, R"({"msg":"success"})"),
         R"(目标机割接结果无法确认 (HTTP 200), 响应: {"msg":"success"})"},
        {"guard refusal", LoopbackReply(401, R"({"code":401,"error":"invalid api key"})"),
         "目标机割接失败 (HTTP 401): invalid api key"},
        {"refusal with an empty error", LoopbackReply(403, R"({"code":403,"error":""})"),
         R"(目标机返回异常状态码: 403, 响应: {"code":403,"error":""})"},
        {"plain-text failure", LoopbackReply(500, "internal trouble"),
         "目标机返回异常状态码: 500, 响应: internal trouble"},
        {"too slow", slow, "请求目标机 API 失败: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so the requests counted below belong to this row alone.
        LoopbackServer server([&](const LoopbackServer::Request&) { return c.reply; });
        const std::vector<model::FlowRecord> records = {sampleRecord(3, "kvm7-0.1")};
        auto st = peer::PushFlowsToRemoteApi(server.url() + "/api/v1/network/flowrecive", records, "peer-key-1",
                                             std::chrono::milliseconds(500));
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().text();
        } else if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
            ASSERT_FALSE(st);
            // The three dots are cut off and the rest must open the message; what follows comes
            // from the transport and is not pinned.
            EXPECT_EQ(st.error().text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << st.error().text();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), c.error);
        }
        // What went out: one POST to the path, the key and the JSON body,
        // never the key in a failure text.
        const auto seen = server.Requests();
        // Exactly one request even after a refusal or a time-out: a repeated hand-over would show
        // here as a second entry.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/api/v1/network/flowrecive");
        EXPECT_EQ(seen[0].header("x-api-key"), "peer-key-1");
        EXPECT_EQ(seen[0].header("content-type"), "application/json");
        // With exceptions off, a malformed body yields a discarded value, which is not an array,
        // so the next check fails and prints the body.
        const auto body = nlohmann::json::parse(seen[0].body, nullptr, false);
        ASSERT_TRUE(body.is_array()) << seen[0].body;
        ASSERT_EQ(body.size(), 1u);
        for (const char* key : {"id", "created_at", "updated_at", "DPID", "Cookie", "TableID", "Priority", "NetName",
                                "KvmId", "MatchJSON", "InstructionsJSON"}) {
            EXPECT_TRUE(body[0].contains(key)) << key;
        }
        // Together with the loop above, which found eleven names, this rules out extra fields.
        EXPECT_EQ(body[0].size(), 11u);
        EXPECT_EQ(body[0]["Cookie"], 35400000007ULL);
        if (!st) {
            EXPECT_EQ(st.error().text().find("peer-key-1"), std::string::npos);
        }
    }
}

TEST(PeerFlowPush, UnreachablePeerAndBadUrl) {
    // A port nobody listens on: bind one, close it.
    int port = 0;
    {
        LoopbackServer gone([](const LoopbackServer::Request&) { return LoopbackReply(200, ""); });
        // Read inside the block, since the server is gone after the brace and its port closed.
        port = gone.port();
    }
    // The empty record list is no shortcut to success: the peer is still contacted, and the
    // refused connection is reported.
    auto refused = peer::PushFlowsToRemoteApi("http://127.0.0.1:" + std::to_string(port) + "/x", {}, "k",
                                              std::chrono::milliseconds(500));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("请求目标机 API 失败: ", 0), 0u) << refused.error().text();

    auto bad = peer::PushFlowsToRemoteApi("not a url", {}, "k");
    ASSERT_FALSE(bad);
    // A different prefix from the refused connection: the URL is rejected while the request is
    // being built.
    EXPECT_EQ(bad.error().text().rfind("构建 HTTP 请求失败: ", 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace vantrel

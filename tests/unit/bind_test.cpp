// The request binding rules, as a table of bodies and their outcomes.

#include <gtest/gtest.h>

#include "core/bind.h"

namespace vantrel {
namespace {

// Feeds JSON bodies to bind::FromJson and checks either the bound values or a fragment of the
// error text. Disk and Req each publish their field rules through a static binding() record, and
// Disk sits inside Req both as a list element and as a plain member, so rules and error paths are
// checked at depth too. The table test varies one minimal valid body, while the later tests send
// whole bodies to check key matching and unchanged values.
struct Disk {
    std::string path;
    uint32_t size = 0;
    static const bind::Record<Disk>& binding() {
        // Built on the first call and shared afterwards, so the returned reference stays valid.
        // Required is reported ahead of Min for size: the "nested min" case sends 0 and expects
        // the required-field text, because a plain number at zero counts as missing.
        static const bind::Record<Disk> r{
            bind::Field("path", &Disk::path, bind::Required()),
            bind::Field("size", &Disk::size, bind::Required() | bind::Min(1) | bind::Max(1024)),
        };
        return r;
    }
};

struct Req {
    std::string vm_name;
    // A key such as "vmname" folds to this field and not to vm_name, since folding ignores case
    // but keeps the underscore.
    std::string VmName;  // differs from vm_name only by case and underscore
    uint32_t cpu = 0;
    int32_t offset = 0;
    double ratio = 0;
    // Carries no Min or Max, so 256 has to be refused by the range of the type alone.
    uint8_t small = 0;
    // Optional so that Required can tell an explicit false, which passes, from a null, which does
    // not.
    std::optional<bool> flag;
    bool plain = false;
    std::string kind;
    // Required refuses a missing or null list, but an empty one passes, as the minimal body shows.
    std::vector<std::string> tags;
    std::vector<Disk> disks;
    std::map<std::string, int64_t> limits;
    // Not required itself: the minimal body omits it and null is accepted. Once an object is
    // given, Disk's own required fields apply.
    Disk root;

    static const bind::Record<Req>& binding() {
        static const bind::Record<Req> r{
            bind::Field("vm_name", &Req::vm_name, bind::Required() | bind::Max(16)),
            bind::Field("VmName", &Req::VmName),
            bind::Field("cpu", &Req::cpu, bind::Min(0) | bind::Max(64)),
            bind::Field("offset", &Req::offset),
            bind::Field("ratio", &Req::ratio),
            bind::Field("small", &Req::small),
            bind::Field("flag", &Req::flag, bind::Required()),
            bind::Field("plain", &Req::plain),
            bind::Field("kind", &Req::kind, bind::OneOf({"Local", "Ceph"})),
            bind::Field("tags", &Req::tags, bind::Required()),
            bind::Field("disks", &Req::disks),
            bind::Field("limits", &Req::limits),
            bind::Field("root", &Req::root),
        };
        return r;
    }
};

// A minimal valid body with `extra` merged into it.
std::string body(const std::string& extra) {
    // `extra` lands after the three required members, so it may repeat one of them.
    // body("\"vm_name\":\"\"") holds vm_name twice, and the case built on it expects the later,
    // empty value to count.
    std::string b = R"({"vm_name":"kvm1","flag":false,"tags":[])";
    // The comma goes in only with something behind it; a trailing comma would make the minimal
    // body invalid JSON.
    if (!extra.empty()) b += "," + extra;
    return b + "}";
}

struct Case {
    const char* name;
    std::string body;
    // Matched as a substring, so a case can pin just the field name where the rest of the wording
    // does not matter.
    const char* errorContains;  // nullptr: must succeed
};

TEST(Bind, RulesTable) {
    // The numeric cases sit just past a limit: 256 for uint8_t, 65 against Max(64), and
    // 18446744073709551616, which is 2^64. The 17 letters a to q exceed Max(16) by one.
    const std::vector<Case> cases = {
        {"minimal", body(""), nullptr},
        {"unknown keys ignored", body(R"("whatever":[1,2,{"x":1}])"), nullptr},
        {"empty body", "", "请求体为空"},
        {"not an object", "[1,2]", "JSON 对象"},
        {"truncated", R"({"vm_name":"kvm1")", "JSON 解析失败"},
        {"invalid utf8", std::string("{\"vm_name\":\"k\xff\xfe\",\"flag\":true,\"tags\":[]}"), "JSON 解析失败"},
        {"huge number", body(R"("ratio":1e999)"), "JSON 解析失败"},
        {"deep nesting", body("\"x\":" + std::string(5000, '[') + std::string(5000, ']')), "嵌套"},
        {"missing required text", R"({"flag":true,"tags":[]})", "\"vm_name\" 为必填项"},
        {"empty required text", body(R"("vm_name":"")"), "\"vm_name\" 为必填项"},
        {"null required flag", R"({"vm_name":"a","flag":null,"tags":[]})", "\"flag\" 为必填项"},
        {"explicit false flag passes", body(R"("flag":false)"), nullptr},
        {"missing required list", R"({"vm_name":"a","flag":true})", "\"tags\" 为必填项"},
        {"null required list", R"({"vm_name":"a","flag":true,"tags":null})", "\"tags\" 为必填项"},
        {"text for number", body(R"("cpu":"2")"), "\"cpu\" 的类型应为无符号整数"},
        {"negative for unsigned", body(R"("cpu":-1)"), "\"cpu\" 的类型应为无符号整数"},
        {"fraction for unsigned", body(R"("cpu":1.5)"), "\"cpu\" 的类型应为无符号整数"},
        {"overflow of u8", body(R"("small":256)"), "\"small\""},
        {"overflow of u64", body(R"("cpu":18446744073709551616)"), "\"cpu\""},
        {"negative signed ok", body(R"("offset":-5)"), nullptr},
        {"signed out of range", body(R"("offset":3000000000)"), "\"offset\""},
        {"max number", body(R"("cpu":65)"), "\"cpu\" 的值不能大于 64"},
        {"max length", body(R"("vm_name":"abcdefghijklmnopq")"), "\"vm_name\" 的长度不能大于 16"},
        // Lengths count characters, not bytes: 16 Chinese characters (48
        // bytes) fit a 16-character limit, 17 do not.
        {"max length in characters", body(R"("vm_name":"虚拟机名称一二三四五六七八九十甲")"), nullptr},
        {"over max length in characters", body(R"("vm_name":"虚拟机名称一二三四五六七八九十甲乙")"),
         "\"vm_name\" 的长度不能大于 16"},
        {"oneof ok", body(R"("kind":"Ceph")"), nullptr},
        {"oneof refused", body(R"("kind":"ceph")"), "\"kind\" 必须是 [Local Ceph] 之一"},
        {"bool for text", body(R"("kind":true)"), "\"kind\" 的类型应为字符串"},
        {"nested record checked", body(R"("disks":[{"path":"/a","size":1},{"path":"/b"}])"),
         "\"disks[1].size\" 为必填项"},
        {"nested min", body(R"("root":{"path":"/a","size":0})"), "\"root.size\" 为必填项"},
        {"map of numbers", body(R"("limits":{"a":1,"b":"x"})"), "\"limits[b]\""},
        {"null optional record", body(R"("root":null)"), nullptr},
    };
    for (const auto& c : cases) {
        auto r = bind::FromJson<Req>(c.body);
        if (c.errorContains == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text());
        } else {
            // Fatal, because the next check reads error(), which exists only on a failed result.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_NE(r.error().text().find(c.errorContains), std::string::npos)
                << c.name << ": got " << r.error().text();
        }
    }
}

TEST(Bind, KeysMatchWithoutCaseAndExactWins) {
    // No key here is spelled exactly as declared, so each field is reached through case folding
    // alone.
    auto r = bind::FromJson<Req>(R"({"VM_NAME":"upper","vmname":"folded","FLAG":true,"Tags":["a"]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->vm_name, "upper");
    EXPECT_EQ(r->VmName, "folded");
    EXPECT_EQ(r->flag, true);
    EXPECT_EQ(r->tags, std::vector<std::string>{"a"});

    // An exact key wins over a case-folded one, whatever their order.
    auto exact = bind::FromJson<Req>(R"({"vm_name":"exact","VM_NAME":"folded","flag":true,"tags":[]})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->vm_name, "exact");
    // vm_name is present only to satisfy Required; the contest is between VmName and the later
    // vmname, which must not overwrite it.
    auto exact2 = bind::FromJson<Req>(R"({"VmName":"exact","vmname":"folded","vm_name":"x","flag":true,"tags":[]})");
    ASSERT_TRUE(exact2);
    EXPECT_EQ(exact2->VmName, "exact");
}

TEST(Bind, ValuesArriveUnchanged) {
    // In the raw string \" and \n are JSON escapes, so the bound text holds a real quote and
    // newline. The characters <, & and > must come through as they are.
    auto r = bind::FromJson<Req>(
        R"({"vm_name":"a\"<&>\n","flag":true,"tags":["x","y"],"ratio":0.25,"disks":[{"path":"/p","size":1024}]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->vm_name, "a\"<&>\n");
    EXPECT_DOUBLE_EQ(r->ratio, 0.25);
    ASSERT_EQ(r->disks.size(), 1u);
    // 1024 equals the Max on Disk::size, so this also shows that the bound is inclusive.
    EXPECT_EQ(r->disks[0].size, 1024u);
    EXPECT_FALSE(r->plain);
}

}  // namespace
}  // namespace vantrel

// Inputs the fuzz targets (fuzz/) found to break a property, kept as
// regression cases next to the behaviour they pin down.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/flow.h"
#include "utils/influx/point.h"
#include "utils/network/port_description.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel {
namespace {

// Match keys that are not UTF-8 are written with U+FFFD in place of the bad
// bytes; the text written must still be sorted, free of duplicate keys and
// the same whatever the original bytes' order.
TEST(FuzzFindings, MatchJsonWithInvalidUtf8KeysStaysSortedAndDeterministic) {
    model::FlowMatch m;
    m["\x1c+"] = 1;
    m[".\xff"] = 2;
    m["\xc9\x9dnu"] = 3;  // U+025D, valid
    m["\xff}"] = 4;
    m["\xfe}"] = 5;  // becomes the same key as the one above
    const std::string text = model::MatchJSON(m);
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::string prev;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        EXPECT_LT(prev, it.key()) << text;
        prev = it.key();
    }
    EXPECT_EQ(parsed.size(), 4u) << text;
    EXPECT_EQ(text, model::MatchJSON(m));
    // Nested objects too.
    model::FlowMatch nested;
    nested["k"] = nlohmann::json::object({{"\xff"
                                           "b",
                                           1},
                                          {"a", 2},
                                          {"\xfe"
                                           "b",
                                           3}});
    const auto inner = nlohmann::ordered_json::parse(model::MatchJSON(nested))["k"];
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner.begin().key(), "a");
}

TEST(FuzzFindings, PortNumbersGivenAsTextAreBoundedLikeNumbers) {
    struct Case {
        const char* portNo;
        std::optional<int64_t> want;
    };
    for (const Case& c : std::vector<Case>{
             {R"("-1")", std::nullopt},
             {R"("4294967296")", std::nullopt},
             {R"("-9223372036854775808")", std::nullopt},
             {R"("4294967295")", 4294967295},
             {R"("LOCAL")", 65534},
             {R"("12")", 12},
             {"7.9", 7},
             {"-1", std::nullopt},
             {"4294967296", std::nullopt},
         }) {
        const std::string body = std::string(R"({"2":[{"name":"p","port_no":)") + c.portNo + "}]}";
        auto desc = utils::ParsePortDescription(body, "x: ");
        ASSERT_TRUE(desc) << body;
        auto got = utils::FindOfPortByName(*desc, 2, "p");
        if (c.want) {
            ASSERT_TRUE(got) << c.portNo << ": " << got.error().text();
            EXPECT_EQ(*got, *c.want) << c.portNo;
        } else {
            EXPECT_FALSE(got) << c.portNo << " gave " << *got;
        }
    }
}

// A line that begins with "#" is a comment to the time-series server: a
// measurement name starting with it would be dropped without an error.
TEST(FuzzFindings, MeasurementStartingWithHashIsRefused) {
    influx::Point p;
    p.measurement = "#vm";
    p.Field("v", 1.0);
    EXPECT_FALSE(influx::ToLineProtocol(p));
    p.measurement = "v#m";
    EXPECT_EQ(influx::ToLineProtocol(p).value_or("?"), "v#m v=1 0");
}

// UTF-8 that XML cannot carry (not UTF-8 at all, U+FFFE, U+FFFF, surrogates
// in their 3-byte form) is refused, not written into a document libvirt
// would then reject as a whole.
TEST(FuzzFindings, DomainValuesOutsideXmlCharactersAreRefused) {
    for (const char* bad : {"a\xff", "a\xef\xbf\xbe", "a\xef\xbf\xbf", "a\xed\xa0\x80", "a\xc0\xaf", "a\x01"}) {
        model::MountIsoReq req;
        req.IsMount = true;
        req.IsoPath = bad;
        req.TargetDev = "hdb";
        EXPECT_FALSE(vmxml::GenerateIsoXml(req)) << bad;
    }
    model::MountIsoReq ok;
    ok.IsMount = true;
    ok.IsoPath = "/iso/\xe4\xb8\xad\xf0\x9f\x98\x80.iso";  // CJK and an emoji are fine
    ok.TargetDev = "hdb";
    EXPECT_TRUE(vmxml::GenerateIsoXml(ok));
}

}  // namespace
}  // namespace vantrel

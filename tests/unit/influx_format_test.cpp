// The texts the time-series client builds and reads without a server:
// escaping, line protocol, RFC 3339 times and annotated CSV.

#include <gtest/gtest.h>

#include <cmath>

#include "utils/influx/annotated_csv.h"
#include "utils/influx/escape.h"
#include "utils/influx/point.h"
#include "utils/influx/time_text.h"

namespace vantrel::influx {
namespace {

using namespace std::chrono;

// Compares the client's text codecs with exact strings and nanosecond counts, without any I/O. The
// writing half checks literal output and expects a false result for input that has no valid form.
// The reading half goes through ReadAll, which cuts one text into chunks, feeds them in order to
// an AnnotatedCsvReader and gathers the records its callback receives, so one text can be tried at
// several chunk sizes. Finish comes after the last Feed, because only then is it known that no
// more text follows. Times are nanoseconds since the Unix epoch.
Timestamp At(int64_t ns) { return Timestamp(nanoseconds(ns)); }

TEST(InfluxEscape, LineProtocolTokens) {
    struct Case {
        std::string in, measurement, key;
    };
    // The two expected columns differ only for the equals sign: a=b stays as it is in a
    // measurement but becomes a\=b in a key, where a bare = would end the key.
    const std::vector<Case> cases = {
        {"kvm1", "kvm1", "kvm1"},           {"a b", "a\\ b", "a\\ b"},
        {"a,b", "a\\,b", "a\\,b"},          {"a=b", "a=b", "a\\=b"},
        {"ends\\", "ends\\\\", "ends\\\\"},  // a trailing backslash must not escape the separator after it
        {"q\"uote", "q\"uote", "q\"uote"},  {"x,y=1 z=2", "x\\,y=1\\ z=2", "x\\,y\\=1\\ z\\=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*EscapeMeasurement(c.in), c.measurement) << c.in;
        EXPECT_EQ(*EscapeKey(c.in), c.key) << c.in;
    }
    // A line break ends a point in line protocol, so these names are refused instead of escaped,
    // as is an empty one.
    for (const char* bad : {"", "a\nb", "a\rb"}) {
        EXPECT_FALSE(EscapeMeasurement(bad)) << bad;
        EXPECT_FALSE(EscapeKey(bad)) << bad;
    }
    EXPECT_EQ(*QuoteFieldString("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
    EXPECT_FALSE(QuoteFieldString("two\nlines"));
}

TEST(InfluxEscape, FluxAndPredicateStrings) {
    EXPECT_EQ(FluxString("kvm1"), "\"kvm1\"");
    EXPECT_EQ(FluxString("k\"v\\m"), "\"k\\\"v\\\\m\"");
    // Interpolation would evaluate an expression inside the literal.
    EXPECT_EQ(FluxString("${1+1}"), "\"\\${1+1}\"");
    EXPECT_EQ(FluxString("a\nb\tc\r"), "\"a\\nb\\tc\\r\"");
    EXPECT_EQ(GuestPredicate("kvm10"), "kvm_name=\"kvm10\"");
    // The inner quotes gain backslashes, so the OR stays text inside one literal and cannot become
    // a second condition.
    EXPECT_EQ(GuestPredicate("kvm1\" OR kvm_name=\"kvm2"), "kvm_name=\"kvm1\\\" OR kvm_name=\\\"kvm2\"");
    EXPECT_EQ(GuestPredicate("back\\"), "kvm_name=\"back\\\\\"");
    EXPECT_EQ(PredicateString("a\nb"), "\"a\\nb\"");
}

TEST(InfluxLineProtocol, TypedFieldsSortedTagsAndTime) {
    Point p;
    p.measurement = "vm_network_traffic";
    // Tags are written in key order, interface before kvm_name despite the order of the calls, and
    // the tag with an empty value is left out. Fields keep the order in which they were added.
    p.Tag("kvm_name", "kvm 1").Tag("interface", "vnet0").Tag("empty", "");
    // The largest uint64, 2^64-1, needs the u suffix, since an i integer could not hold it.
    // Doubles carry no suffix, so 3.0 written as 3 is still a float.
    p.Field("rx_bytes", uint64_t{18446744073709551615u})
        .Field("delta", int64_t{-5})
        .Field("rate", 0.1)
        .Field("whole", 3.0)
        .Field("up", true)
        .Field("note", std::string("a \"b\""));
    p.time = At(1700000000123456789);
    EXPECT_EQ(*ToLineProtocol(p),
              "vm_network_traffic,interface=vnet0,kvm_name=kvm\\ 1 rx_bytes=18446744073709551615u,delta=-5i,"
              "rate=0.1,whole=3,up=true,note=\"a \\\"b\\\"\" 1700000000123456789");
}

TEST(InfluxLineProtocol, RefusedPoints) {
    auto base = [] {
        Point p;
        p.measurement = "m";
        p.Field("f", 1.0);
        return p;
    };
    std::vector<std::pair<const char*, Point>> cases;
    {
        Point p = base();
        p.fields.clear();
        cases.emplace_back("no field", p);
    }
    {
        Point p = base();
        p.measurement.clear();
        cases.emplace_back("no measurement", p);
    }
    {
        Point p = base();
        p.fields[0].second = std::nan("");
        cases.emplace_back("NaN", p);
    }
    {
        Point p = base();
        p.fields[0].second = HUGE_VAL;
        cases.emplace_back("infinity", p);
    }
    {
        Point p = base();
        // Written raw, the text after the line feed would be read as another point: measurement m,
        // field f=2, time 1.
        p.Tag("kvm_name", "kvm1\nm f=2 1");
        cases.emplace_back("line break in a tag (a second point)", p);
    }
    {
        Point p = base();
        // Unlike an empty tag value, which is dropped, an empty key refuses the whole point.
        p.Tag("", "x");
        cases.emplace_back("empty tag key", p);
    }
    for (const auto& [name, p] : cases) EXPECT_FALSE(ToLineProtocol(p)) << name;
}

TEST(InfluxTime, FormatAndParse) {
    EXPECT_EQ(FormatTime(At(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatTime(At(1700000000123450000)), "2023-11-14T22:13:20.12345Z");
    // Times before the epoch must round down: -1 ns is second -1 plus 999999999 ns. Rounding
    // toward zero would leave a negative fraction.
    EXPECT_EQ(FormatTime(At(-1)), "1969-12-31T23:59:59.999999999Z");
    struct Case {
        const char* text;
        int64_t ns;
    };
    // An offset is subtracted to reach UTC: 23:13:20+01:00 is 22:13:20Z, second 1700000000, and
    // the fraction adds 1 ns. Lower-case t and z are accepted too.
    for (const Case& c : {Case{"1970-01-01T00:00:00Z", 0}, Case{"2023-11-14T22:13:20.12345Z", 1700000000123450000},
                          Case{"2023-11-14T23:13:20.000000001+01:00", 1700000000000000001},
                          Case{"2023-11-14t22:13:20z", 1700000000000000000}}) {
        auto t = ParseTime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.text;
    }
    // Refused are a missing time or zone, dates not in the calendar, a point without digits, more
    // than nine fraction digits and trailing text.
    for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                            "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20Zx"})
        EXPECT_FALSE(ParseTime(bad)) << bad;
}

// A result of two tables with different schemas, CRLF line ends, a quoted
// tag with a comma, a doubled quote and a line break.
const std::string kTwoTables =
    "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,double,string,string,string\r\n"
    "#group,false,false,true,true,false,false,true,true,true\r\n"
    "#default,_result,,,,,,,,\r\n"
    ",result,table,_start,_stop,_time,_value,_field,_measurement,kvm_name\r\n"
    ",,0,2023-11-14T00:00:00Z,2023-11-15T00:00:00Z,2023-11-14T22:13:20.5Z,1.25,cpu_usage_rate,vm_performance,"
    "\"kvm\"\"1, x\nz\"\r\n"
    ",,0,2023-11-14T00:00:00Z,2023-11-15T00:00:00Z,2023-11-14T22:13:21Z,-3e+20,cpu_usage_rate,vm_performance,"
    "\"kvm\"\"1, x\nz\"\r\n"
    "\r\n"
    "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,unsignedLong,string,string,string,"
    "string\r\n"
    "#group,false,false,true,true,false,false,true,true,true,true\r\n"
    "#default,_result,,,,,,,,,\r\n"
    ",result,table,_start,_stop,_time,_value,_field,_measurement,interface,kvm_name\r\n"
    ",,1,2023-11-14T00:00:00Z,2023-11-15T00:00:00Z,2023-11-14T22:13:20Z,18446744073709551615,rx_bytes,"
    "vm_network_traffic,,kvm2\r\n"
    "\r\n";

// With no status pointer a read error fails the test; with one, the caller judges it. Rows
// delivered before an error are still returned. The chunk must be above zero or the loop would not
// advance.
std::vector<FluxRecord> ReadAll(const std::string& text, size_t chunk, Status* status = nullptr) {
    std::vector<FluxRecord> rows;
    AnnotatedCsvReader reader([&](const FluxRecord& r) -> Status {
        rows.push_back(r);
        return {};
    });
    Status st;
    for (size_t i = 0; i < text.size() && st; i += chunk) st = reader.Feed(std::string_view(text).substr(i, chunk));
    if (st) st = reader.Finish();
    if (status)
        *status = st;
    else
        EXPECT_TRUE(st) << st.error().text();
    return rows;
}

TEST(AnnotatedCsv, TypedRowsWhateverTheChunking) {
    // A chunk of 1 splits every CRLF and doubled quote between two Feed calls; the last size
    // passes everything at once.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, kTwoTables.size()}) {
        auto rows = ReadAll(kTwoTables, chunk);
        ASSERT_EQ(rows.size(), 3u) << chunk;
        EXPECT_EQ(rows[0].Text("kvm_name"), "kvm\"1, x\nz");
        EXPECT_EQ(rows[0].Measurement(), "vm_performance");
        EXPECT_EQ(rows[0].Field(), "cpu_usage_rate");
        EXPECT_EQ(rows[0].Text("result"), "_result");  // from #default
        EXPECT_EQ(rows[0].Time()->time_since_epoch().count(), 1700000000500000000);
        // std::get throws if the variant holds another type, so these lines check the type chosen
        // by #datatype as well as the value.
        EXPECT_EQ(std::get<double>(*rows[0].FieldValueOf()), 1.25);
        EXPECT_EQ(std::get<double>(*rows[1].FieldValueOf()), -3e20);
        EXPECT_EQ(std::get<int64_t>(*rows[2].Value("table")), 1);
        EXPECT_EQ(std::get<uint64_t>(*rows[2].FieldValueOf()), 18446744073709551615u);
        EXPECT_EQ(rows[2].Text("interface"), "");
        EXPECT_EQ(rows[2].Columns().size(), 10u) << "the annotation column is not a value";
    }
}

TEST(AnnotatedCsv, EmptyAnswersAndErrors) {
    EXPECT_TRUE(ReadAll("\r\n", 1).empty());
    EXPECT_TRUE(ReadAll("", 1).empty());

    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // Each want is a fragment of the error text, such as the column at fault. In the long row,
    // four cells meet a three-cell header, counting the leading annotation cell. The open quote
    // swallows the final CRLF, so the cell never closes.
    const std::vector<Case> cases = {
        {"error table",
         "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n,\"boom, here\",897\r\n",
         "查询执行出错: boom, here"},
        {"bad double", "#datatype,string,double\r\n,result,_value\r\n,,abc\r\n", "_value"},
        {"bad time", "#datatype,string,dateTime:RFC3339\r\n,result,_time\r\n,,yesterday\r\n", "_time"},
        {"row longer than header", "#datatype,string,long\r\n,result,table\r\n,,1,2\r\n", "列"},
        {"open quote at the end", "#datatype,string,string\r\n,result,kvm_name\r\n,,\"kvm1\r\n", "引号"},
    };
    for (const auto& c : cases) {
        Status st;
        ReadAll(c.text, 3, &st);
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().text().find(c.want), std::string::npos) << c.name << ": " << st.error().text();
    }
}

TEST(AnnotatedCsv, RowCallbackErrorStopsTheReading) {
    int seen = 0;
    AnnotatedCsvReader reader([&](const FluxRecord&) -> Status {
        ++seen;
        return Fail("stop");
    });
    // All three rows arrive in this one call, yet the callback runs once: its error ends the
    // parsing at the first row. Finish then fails as well, so a stopped read cannot pass for a
    // complete one.
    EXPECT_FALSE(reader.Feed(kTwoTables));
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(reader.Finish());
}

}  // namespace
}  // namespace vantrel::influx

// The settings file the Debian package installs: every setting of the
// settings table is there, commented out, under its TOML table, with the
// compiled-in default. The file cannot drift from the code.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "core/settings.h"

namespace vantrel {
namespace {

const std::string kPackagedFile = std::string(VANTREL_SOURCE_DIR) + "/packaging/vantrel.toml";

struct KeyLine {
    int line = 0;
    std::string table;  // "" at the top level
    std::string name;
    std::string value;  // the commented default, as TOML text
};

// Commented key lines ("# name = value") with the table they stand under.
// Comment lines of prose never take that shape: a key is lower case.
std::vector<KeyLine> commentedKeys(const std::string& text) {
    static const std::regex tableLine(R"(^\[([a-z0-9_]+)\]\s*$)");
    static const std::regex keyLine(R"(^# ([a-z0-9_]+) = (.+)$)");
    std::vector<KeyLine> keys;
    std::istringstream in(text);
    std::string line, table;
    int n = 0;
    std::smatch m;
    while (std::getline(in, line)) {
        ++n;
        if (std::regex_match(line, m, tableLine))
            table = m[1];
        else if (std::regex_match(line, m, keyLine))
            keys.push_back({n, table, m[1], m[2]});
    }
    return keys;
}

std::string dotted(const KeyLine& k) { return k.table.empty() ? k.name : k.table + "." + k.name; }

// Every way the file can disagree with the code, one text per fault.
std::vector<std::string> problems(const std::string& text) {
    std::vector<std::string> found;
    const Settings defaults;

    // As shipped: everything commented, so every default.
    auto shipped = ParseSettings(text, "vantrel.toml");
    if (!shipped)
        found.push_back("shipped file does not load: " + shipped.error().text());
    else if (!(*shipped == defaults))
        found.push_back("shipped file changes a setting");

    const auto lines = commentedKeys(text);
    std::map<std::string, int> seen;
    for (const auto& k : lines) {
        const std::string key = dotted(k);
        if (seen.count(key)) found.push_back(key + ": listed twice (lines " + std::to_string(seen[key]) + ", " +
                                             std::to_string(k.line) + ")");
        seen[key] = k.line;
        // The line alone, uncommented under its table, must give the default.
        const std::string one =
            (k.table.empty() ? "" : "[" + k.table + "]\n") + k.name + " = " + k.value + "\n";
        auto parsed = ParseSettings(one, "line " + std::to_string(k.line));
        if (!parsed)
            found.push_back(key + ": " + parsed.error().text());
        else if (!(*parsed == defaults))
            found.push_back(key + ": commented default " + k.value + " is not the compiled default");
    }
    for (const auto& key : SettingKeys())
        if (!seen.count(key)) found.push_back(key + ": missing");

    // The whole file uncommented loads and still means every default.
    std::string uncommented;
    {
        static const std::regex keyLine(R"(^# ([a-z0-9_]+ = .+)$)");
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) uncommented += std::regex_replace(line, keyLine, "$1") + "\n";
    }
    auto all = ParseSettings(uncommented, "vantrel.toml (uncommented)");
    if (!all)
        found.push_back("uncommented file does not load: " + all.error().text());
    else if (!(*all == defaults))
        found.push_back("uncommented file differs from the compiled defaults");
    return found;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

TEST(PackagedSettings, HoldsEveryKeyWithItsCompiledDefault) {
    const std::string text = test::TempDir::read(kPackagedFile);
    ASSERT_FALSE(text.empty()) << kPackagedFile;
    const auto found = problems(text);
    EXPECT_TRUE(found.empty()) << joined(found);

    // Each key once, and nothing but keys of the table.
    const auto keys = SettingKeys();
    const std::set<std::string> table(keys.begin(), keys.end());
    std::set<std::string> listed;
    for (const auto& k : commentedKeys(text)) listed.insert(dotted(k));
    EXPECT_EQ(listed, table);
}

// The check itself: a file that drifted in any of these ways is caught, and
// the fault is named.
TEST(PackagedSettings, DriftIsCaught) {
    const std::string good = test::TempDir::read(kPackagedFile);
    ASSERT_FALSE(good.empty());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // part of one problem's text
    };
    const Case cases[] = {
        {"key removed", replaced("# shutdown_grace = 5\n", ""), "http.shutdown_grace: missing"},
        {"default changed", replaced("# shutdown_grace = 5\n", "# shutdown_grace = 10\n"),
         "http.shutdown_grace: commented default 10 is not the compiled default"},
        {"string default changed", replaced("# node_id = \"Vantrel-Node-01\"", "# node_id = \"node\""),
         "node_id: commented default"},
        {"list default changed", replaced("# local_roots = [\"/image\"]", "# local_roots = []"),
         "storage.local_roots: commented default"},
        {"key under the wrong table", replaced("# shutdown_grace = 5\n", "") + "# shutdown_grace = 5\n",
         "unknown setting \"peer.shutdown_grace\""},
        {"wrong type", replaced("# shutdown_grace = 5\n", "# shutdown_grace = \"5\"\n"),
         "setting \"http.shutdown_grace\" must be an integer"},
        {"key listed twice", good + "\n[ceph]\n# timeout = 10\n", "ceph.timeout: listed twice"},
        {"setting left uncommented", replaced("# shutdown_grace = 5\n", "shutdown_grace = 9\n"),
         "shipped file changes a setting"},
    };
    for (const auto& c : cases) {
        const std::string all = joined(problems(c.text));
        EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ":\n" << all;
    }
}

}  // namespace
}  // namespace vantrel

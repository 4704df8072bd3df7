/*
 * Parses a request body into a JSON tree and supplies the error texts and text helpers used while
 * that tree is decoded. FromJson calls ParseBody first, then the record's decoder reaches for the
 * detail functions when a field has the wrong type or breaks a constraint. Those functions keep no
 * state, and the error builders leave returning the Error to their caller.
 */
#include "core/bind.h"

#include <fmt/ranges.h>

namespace vantrel::bind {

namespace {
struct DepthExceeded {};
}  // namespace

Result<Json> ParseBody(std::string_view body) {
    if (body.empty()) return Fail("请求体为空", ErrorKind::Invalid);
    try {
        // The callback sees every value with its depth; stopping at the
        // limit keeps hostile nesting from costing memory or stack.
        Json::parser_callback_t limit = [](int depth, nlohmann::detail::parse_event_t, Json&) {
            // Depth 64 passes and 65 throws. Returning false would only discard the value and let
            // the parser carry on.
            if (depth > kMaxDepth) throw DepthExceeded{};
            return true;
        };
        return Json::parse(body.begin(), body.end(), limit);
    } catch (const DepthExceeded&) {
        return Failf("JSON 解析失败: 嵌套超过 {} 层", kMaxDepth);
    } catch (const nlohmann::json::exception& e) {
        return Failf("JSON 解析失败: {}", e.what());
    }
}

namespace detail {

std::string describeNumber(double v) {
    // The size test guards the cast, which is undefined for a double outside the range of long
    // long: 64.0 gives "64", while 0.5 takes the second format.
    if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

Error typeError(const std::string& path, std::string_view want) {
    return Error(fmt::format("参数解析失败: 字段 \"{}\" 的类型应为{}", path, want), ErrorKind::Invalid);
}

Error requiredError(const std::string& path) {
    return Error(fmt::format("参数校验失败: 字段 \"{}\" 为必填项", path), ErrorKind::Invalid);
}

size_t characterCount(std::string_view text) {
    // Every byte but a continuation byte (10xxxxxx) starts a character; the
    // body was decoded as JSON, so it is well-formed UTF-8.
    size_t n = 0;
    // For "é", bytes C3 A9, only C3 counts, so the result is 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

Error minError(const std::string& path, double bound, bool length) {
    return Error(
        fmt::format("参数校验失败: 字段 \"{}\" 的{}不能小于 {}", path, length ? "长度" : "值", describeNumber(bound)),
        ErrorKind::Invalid);
}

Error maxError(const std::string& path, double bound, bool length) {
    return Error(
        fmt::format("参数校验失败: 字段 \"{}\" 的{}不能大于 {}", path, length ? "长度" : "值", describeNumber(bound)),
        ErrorKind::Invalid);
}

Error oneofError(const std::string& path, const std::vector<std::string>& set) {
    return Error(fmt::format("参数校验失败: 字段 \"{}\" 必须是 [{}] 之一", path, fmt::join(set, " ")),
                 ErrorKind::Invalid);
}

bool asciiIEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded, whatever the locale; bytes above 0x7F must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail
}  // namespace vantrel::bind

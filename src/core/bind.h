#pragma once
// Declarative binding of JSON request bodies to request records.
//
// A request record describes its fields once:
//
//   struct SetLogReq {
//       std::optional<bool> mute;
//       static const bind::Record<SetLogReq>& binding() {
//           static const bind::Record<SetLogReq> r{bind::Field("mute", &SetLogReq::mute)};
//           return r;
//       }
//   };
//
// and `bind::FromJson<SetLogReq>(body)` decodes and validates it:
// - object keys are matched to fields ignoring ASCII letter case, an exact
//   match winning; keys that match no field are ignored; when several keys
//   land on one field the last one counts;
// - a value of the wrong JSON type is an error (text for a number, a
//   negative or fractional number for an unsigned field, a number out of the
//   field's range);
// - `Required` refuses an absent or zero value: empty text, 0, false, a
//   missing or null list/object/flag; a present empty list or object passes.
//   Flags that must be given explicitly are std::optional<bool>, so that a
//   present false passes;
// - `Min`/`Max` bound numbers, and the length of texts and lists; `OneOf`
//   restricts texts and numbers to a set;
// - nested records and lists or maps of records are decoded recursively and
//   error texts name the field by its path ("disks[1].size").
//
// Bodies are parsed with a nesting limit; invalid UTF-8, truncated JSON and
// numbers too large for any field type are decoding errors.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vantrel::bind {

using Json = nlohmann::ordered_json;

struct Constraints {
    bool required = false;
    std::optional<double> min;
    std::optional<double> max;
    std::vector<std::string> oneof;
};

// Constraint builders, combined with `|`: Required | Min(1) | Max(64).
struct Rule {
    Constraints c;
};
inline Rule Required() {
    Rule r;
    r.c.required = true;
    return r;
}
inline Rule Min(double v) {
    Rule r;
    r.c.min = v;
    return r;
}
inline Rule Max(double v) {
    Rule r;
    r.c.max = v;
    return r;
}
inline Rule OneOf(std::vector<std::string> v) {
    Rule r;
    r.c.oneof = std::move(v);
    return r;
}
inline Rule operator|(Rule a, const Rule& b) {
    a.c.required = a.c.required || b.c.required;
    if (b.c.min) a.c.min = b.c.min;
    if (b.c.max) a.c.max = b.c.max;
    if (!b.c.oneof.empty()) a.c.oneof = b.c.oneof;
    return a;
}

// Parses a request body: at most `kMaxDepth` levels of nesting.
inline constexpr int kMaxDepth = 64;
Result<Json> ParseBody(std::string_view body);

namespace detail {

std::string describeNumber(double v);
Error typeError(const std::string& path, std::string_view want);
Error requiredError(const std::string& path);
// Characters of a text (UTF-8 code points, not bytes): "1 to 50
// characters" means characters, whatever script they are in.
size_t characterCount(std::string_view text);
Error minError(const std::string& path, double bound, bool length);
Error maxError(const std::string& path, double bound, bool length);
Error oneofError(const std::string& path, const std::vector<std::string>& set);
bool asciiIEquals(std::string_view a, std::string_view b);

template <typename T>
concept BoundRecord = requires {
    T::binding();
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
Status decodeValue(T& out, const Json& j, const std::string& path);

template <typename T>
Status decodeInteger(T& out, const Json& j, const std::string& path) {
    constexpr bool is_unsigned = std::is_unsigned_v<T>;
    const std::string_view want = is_unsigned ? "无符号整数" : "整数";
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return tl::unexpected(typeError(path, want));
        out = static_cast<T>(v);
        return {};
    }
    if (j.is_number_integer()) {
        auto v = j.get<int64_t>();
        if constexpr (is_unsigned) {
            if (v < 0) return tl::unexpected(typeError(path, want));
            if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return tl::unexpected(typeError(path, want));
        } else {
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return tl::unexpected(typeError(path, want));
        }
        out = static_cast<T>(v);
        return {};
    }
    return tl::unexpected(typeError(path, want));
}

template <typename T>
Status decodeValue(T& out, const Json& j, const std::string& path) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return tl::unexpected(typeError(path, "字符串"));
        out = j.get_ref<const std::string&>();
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return tl::unexpected(typeError(path, "布尔值"));
        out = j.get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return decodeInteger(out, j, path);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return tl::unexpected(typeError(path, "数字"));
        out = j.get<T>();
        return {};
    } else if constexpr (std::is_same_v<T, Json>) {
        out = j;
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        if (auto st = decodeValue(v, j, path); !st) return st;
        out = std::move(v);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (j.is_null()) {
            out.clear();
            return {};
        }
        if (!j.is_array()) return tl::unexpected(typeError(path, "数组"));
        T items;
        items.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
            typename T::value_type v{};
            if (auto st = decodeValue(v, j[i], fmt::format("{}[{}]", path, i)); !st) return st;
            items.push_back(std::move(v));
        }
        out = std::move(items);
        return {};
    } else if constexpr (IsStringMap<T>::value) {
        if (j.is_null()) {
            out.clear();
            return {};
        }
        if (!j.is_object()) return tl::unexpected(typeError(path, "对象"));
        T items;
        for (const auto& [k, v] : j.items()) {
            typename T::mapped_type m{};
            if (auto st = decodeValue(m, v, fmt::format("{}[{}]", path, k)); !st) return st;
            items[k] = std::move(m);
        }
        out = std::move(items);
        return {};
    } else if constexpr (BoundRecord<T>) {
        if (j.is_null()) return {};
        if (!j.is_object()) return tl::unexpected(typeError(path, "对象"));
        return T::binding().decode(out, j, path);
    } else {
        static_assert(sizeof(T) == 0, "field type not supported by the binding layer");
    }
}

// Zero test for `Required`, on a value that was present and not null.
template <typename T>
bool isZero(const T& v) {
    if constexpr (std::is_same_v<T, std::string>)
        return v.empty();
    else if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<T>)
        return v == T{};
    else if constexpr (IsOptional<T>::value)
        return !v.has_value();
    else
        return false;  // lists, maps, records and raw JSON: presence is enough
}

template <typename T>
Status checkConstraints(const T& v, const Constraints& c, const std::string& path) {
    if constexpr (IsOptional<T>::value) {
        if (!v) return {};
        return checkConstraints(*v, c, path);
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        const double d = static_cast<double>(v);
        if (c.min && d < *c.min) return tl::unexpected(minError(path, *c.min, false));
        if (c.max && d > *c.max) return tl::unexpected(maxError(path, *c.max, false));
        if (!c.oneof.empty()) {
            std::string text = std::is_floating_point_v<T> ? describeNumber(d) : fmt::format("{}", v);
            bool ok = false;
            for (const auto& o : c.oneof) ok = ok || o == text;
            if (!ok) return tl::unexpected(oneofError(path, c.oneof));
        }
    } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
        double n = static_cast<double>(v.size());
        if constexpr (std::is_same_v<T, std::string>) n = static_cast<double>(characterCount(v));
        if (c.min && n < *c.min) return tl::unexpected(minError(path, *c.min, true));
        if (c.max && n > *c.max) return tl::unexpected(maxError(path, *c.max, true));
        if constexpr (std::is_same_v<T, std::string>) {
            if (!c.oneof.empty()) {
                bool ok = false;
                for (const auto& o : c.oneof) ok = ok || o == v;
                if (!ok) return tl::unexpected(oneofError(path, c.oneof));
            }
        }
    }
    return {};
}

}  // namespace detail

template <typename R>
struct FieldSpec {
    std::string key;
    // Decodes the field from `value` (nullptr when the key is absent) and
    // checks its constraints; `path` is the field's full path for error texts.
    std::function<Status(R&, const Json* value, const std::string& path)> apply;
};

template <typename R, typename M>
FieldSpec<R> Field(std::string key, M R::*member, Rule rule = {}) {
    Constraints c = std::move(rule.c);
    return FieldSpec<R>{std::move(key), [member, c](R& rec, const Json* value, const std::string& path) -> Status {
                            const bool present = value != nullptr && !value->is_null();
                            if (value != nullptr) {
                                if (auto st = detail::decodeValue(rec.*member, *value, path); !st) return st;
                            }
                            if (c.required && (!present || detail::isZero(rec.*member)))
                                return tl::unexpected(detail::requiredError(path));
                            if (present) return detail::checkConstraints(rec.*member, c, path);
                            return {};
                        }};
}

template <typename R>
class Record {
public:
    Record(std::initializer_list<FieldSpec<R>> fields) : fields_(fields) {}

    Status decode(R& rec, const Json& obj, const std::string& prefix) const {
        // A key spelled exactly like a field wins over keys that only match
        // it without case; among the latter the last one counts.
        std::vector<const Json*> values(fields_.size(), nullptr);
        std::vector<bool> exact(fields_.size(), false);
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const std::string& k = it.key();
            std::optional<size_t> hit;
            bool isExact = false;
            for (size_t i = 0; i < fields_.size() && !hit; ++i)
                if (fields_[i].key == k) hit = i, isExact = true;
            for (size_t i = 0; i < fields_.size() && !hit; ++i)
                if (detail::asciiIEquals(fields_[i].key, k)) hit = i;
            if (!hit || (exact[*hit] && !isExact)) continue;
            values[*hit] = &it.value();
            exact[*hit] = isExact;
        }
        for (size_t i = 0; i < fields_.size(); ++i) {
            const std::string path = prefix.empty() ? fields_[i].key : prefix + "." + fields_[i].key;
            if (auto st = fields_[i].apply(rec, values[i], path); !st) return st;
        }
        return {};
    }

private:
    std::vector<FieldSpec<R>> fields_;
};

// Decodes and validates an already parsed JSON object.
template <typename R>
Result<R> FromJsonValue(const Json& j) {
    if (!j.is_object()) return Fail("请求体必须是 JSON 对象", ErrorKind::Invalid);
    R rec{};
    if (auto st = R::binding().decode(rec, j, ""); !st) return tl::unexpected(st.error());
    return rec;
}

// Parses, decodes and validates a request body.
template <typename R>
Result<R> FromJson(std::string_view body) {
    auto j = ParseBody(body);
    if (!j) return tl::unexpected(j.error());
    return FromJsonValue<R>(*j);
}

}  // namespace vantrel::bind

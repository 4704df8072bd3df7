/*
 * Runs qemu-img info once and builds the shape from its JSON, refusing output without a format or
 * a size.
 */
#include "utils/disk/image_shape.h"

#include <nlohmann/json.hpp>

namespace vantrel::disk {

Result<ImageShape> ReadImageShape(const DiskTools& tools, const std::string& image) {
    std::string output;
    if (auto st = tools.RunDiskTool(tools.Programs().qemuImg, {"info", "-U", "--output=json", image}, &output); !st)
        return Failf("读取 {} 的镜像信息失败: {}, 输出: {}", image, st.error().text(), output);
    // With exceptions off, unparsable text gives a discarded value, which the is_object test below
    // turns into an ordinary failure.
    auto j = nlohmann::json::parse(output, nullptr, false);
    auto text = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A negative or fractional size fails is_number_unsigned and is refused too.
    if (!j.is_object() || !j.contains("virtual-size") || !j["virtual-size"].is_number_unsigned() ||
        text("format").empty())
        return Failf("读取 {} 的镜像信息失败: qemu-img 输出无法解析", image);
    return ImageShape{text("format"), j["virtual-size"].get<uint64_t>(), text("backing-filename"),
                      text("backing-filename-format")};
}

}  // namespace vantrel::disk

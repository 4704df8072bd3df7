/*
 * Checks a file's mode with stat and words a warning when the others-read bit is set.
 */
#include "core/secret_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace vantrel {

std::optional<std::string> SecretFileWarning(const std::string& path, std::string_view what) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & S_IROTH) == 0) return std::nullopt;
    // The mask drops the file type bits: 0100644 shows as 0644.
    return fmt::format("⚠️ 文件 {} 存有{}，但其他用户可读 (权限 {:04o})，请执行 chmod o-rwx {}",
                       path, what, static_cast<unsigned>(st.st_mode & 07777), path);
}

}  // namespace vantrel

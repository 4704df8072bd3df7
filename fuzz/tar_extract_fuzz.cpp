// Taking the executable out of an archive: any bytes end in the file's
// contents or an error, never a crash, a hang or more than the caps allow;
// the contents handed out never exceed the entry cap, and a call that fails
// says why.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/node/tar_extract.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    node::ExtractLimits limits{.maxEntryBytes = 64 * 1024, .maxUnpackedBytes = 1024 * 1024};
    uint64_t taken = 0;
    auto st = node::ExtractFileFromTarGzMemory(
        archive, "vantrel-server",
        [&](std::string_view piece) -> Status {
            taken += piece.size();
            return {};
        },
        limits);
    FUZZ_CHECK(taken <= limits.maxEntryBytes, "handed out " + std::to_string(taken) + " bytes");
    if (!st) FUZZ_CHECK(!st.error().text().empty(), "a failure without a text");
    return 0;
}

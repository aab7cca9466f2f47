// The host's store file reader: whatever the file holds, it reads as nothing or as texts that
// write back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "local_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto contents = tarnvale::parse_store(text);
    if (!contents) return 0;
    const nlohmann::json written(*contents);
    if (tarnvale::parse_store(written.dump()) != contents) std::abort();
    return 0;
}

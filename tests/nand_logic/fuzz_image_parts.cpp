// Fuzz target of the part walk. The writer checks that every part it is handed lies wholly inside the
// input, where the walk hands it over without a copy, and reads all of it; the sanitizers catch any
// read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nand/image_parts.h"

namespace {

const uint8_t* input_begin = nullptr;
size_t input_size = 0;

int checking_writer(const uint8_t* data, int32_t length, const uint8_t type_id[2]) {
    if (length < 0 || static_cast<size_t>(length) > input_size || type_id == nullptr)
        std::abort();
    // Compared as addresses: a pointer past the input must not be formed by an offset that wraps.
    auto begin = reinterpret_cast<uintptr_t>(input_begin);
    auto at = reinterpret_cast<uintptr_t>(data);
    if (at < begin || at - begin > input_size - static_cast<size_t>(length))
        std::abort();
    // Touch every byte, so that the sanitizers see a part that reaches past the input.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    (void)sum;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX)
        return 0;
    input_begin = data;
    input_size = size;
    load_image_parts(data, static_cast<int32_t>(size), checking_writer);
    return 0;
}

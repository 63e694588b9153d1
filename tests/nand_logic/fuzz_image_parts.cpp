// Fuzz target of the part walk. The writer checks that every part it is handed is a run of bytes
// of the input and never longer than it; the sanitizers catch any read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nand/image_parts.h"

namespace {

const uint8_t* input_begin = nullptr;
size_t input_size = 0;

int checking_writer(const uint8_t* data, int32_t length, const uint8_t type_id[2]) {
    if (length < 0 || static_cast<size_t>(length) > input_size || type_id == nullptr)
        std::abort();
    // memmem runs in linear time; a naive search made the engine crawl on repetitive inputs.
    if (length > 0 && memmem(input_begin, input_size, data, static_cast<size_t>(length)) == nullptr)
        std::abort();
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

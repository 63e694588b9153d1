// Runs the fuzz target's body over a generated corpus, so the walk's bounds are exercised in every
// build (and under the sanitizers in the asan build) without a fuzzing engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Each input in a buffer of exactly its size, so a read past the end is a heap overflow.
void feed(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

TEST(fuzz_image_parts, generated_corpus) {
    std::mt19937 random(20240611);
    testing::internal::CaptureStdout();

    // Short images around every descriptor boundary, all of them valid.
    image_builder every;
    for (int k = 0; k < part_kind_count; ++k)
        every.descriptor(k, 0, 0xFFFFFFFF);
    for (size_t cut = 0; cut <= every.bytes.size(); ++cut)
        feed(std::vector<uint8_t>(every.bytes.begin(), every.bytes.begin() + long(cut)));

    // Random bytes.
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> bytes(random() % 20000);
        for (auto& b : bytes)
            b = uint8_t(random());
        feed(bytes);
    }

    // Crafted descriptors pointing everywhere near the end of the file, with headers cut anywhere.
    for (int i = 0; i < 3000; ++i) {
        uint32_t length = 0x2200 + random() % 0x3000;
        image_builder b(length);
        for (int k = 0; k < part_kind_count; ++k) {
            const uint32_t starts[] = {0,          length - 1,       length,
                                       length + 1, length - 740,     length - 739,
                                       0xFFFFFFFF, 0xFFFFFFFF - 739, uint32_t(random() % length)};
            const uint32_t sizes[] = {
                0, 1, 3, 740, length, 0xFFFF, 0xFFFFFFFF, 0x80000000, uint32_t(random())};
            uint32_t start = starts[random() % 9];
            b.descriptor(k, start, sizes[random() % 9], random() % 4 == 0 ? 2 : 1);
            if (uint64_t{start} + 0x2E4 <= length) {
                const uint32_t bodies[] = {0, 1, 0xFFFFFFFF, 0xFFFFF000, uint32_t(random() % 0x4000)};
                b.header(start, bodies[random() % 5],
                         random() % 2 ? std::vector<int>{1 + int(random() % 8)} : std::vector<int>{});
            }
        }
        b.bytes.resize(length);
        feed(b.bytes);
    }
    testing::internal::GetCapturedStdout();
}

} // namespace

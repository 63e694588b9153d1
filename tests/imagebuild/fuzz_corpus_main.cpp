// Runs a fuzz body as a plain test: over every file of its corpus, and over variants of each made by a
// fixed series of small changes, so the build without a fuzzer still exercises the body.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>

#include "process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run_body(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::vector<std::string> corpus() {
    std::vector<std::string> inputs;
    for (const auto& e : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR))
        if (e.is_regular_file())
            inputs.push_back(read_file(e.path().string()));
    return inputs;
}

TEST(fuzz_corpus, every_seed) {
    std::vector<std::string> inputs = corpus();
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs)
        run_body(input);
}

TEST(fuzz_corpus, changed_seeds) {
    // The characters the inputs' syntax gives a meaning to come up more often than others.
    const std::string special = "\"\\|>&<^()%,;= \t\r\n*?/NAifexstdlcopyrt";
    std::mt19937 random(20240601);
    for (const auto& seed : corpus()) {
        for (int round = 0; round < 3000; ++round) {
            std::string input = seed;
            int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i) {
                size_t at = input.empty() ? 0 : random() % (input.size() + 1);
                char c =
                    random() % 3 ? special[random() % special.size()] : static_cast<char>(random() % 256);
                switch (random() % 3) {
                case 0:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    if (at < input.size())
                        input.erase(at, 1 + random() % 3);
                    break;
                default:
                    if (at < input.size())
                        input[at] = c;
                    break;
                }
            }
            run_body(input);
        }
    }
}

} // namespace

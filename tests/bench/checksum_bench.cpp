// Throughput of the checks that run over every byte serialload sends or verifies: our SHA-256 (beside
// OpenSSL's on the same buffers), the frame CRC and the page CRC.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "digest.h"
#include "nand/formats.h"
#include "xmodem.h"

namespace {

std::vector<uint8_t> random_buffer(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 gen(12345);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

void sha256_ours(benchmark::State& state) {
    auto data = random_buffer(static_cast<size_t>(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        sha256_compute(data.data(), static_cast<uint32_t>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void sha256_openssl(benchmark::State& state) {
    auto data = random_buffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[32];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The sender computes one CRC per frame: 1 KiB for NAND and the default, up to 32 KiB for NOR.
void frame_crc(benchmark::State& state) {
    auto data = random_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(xmodem_crc16(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Control and table pages: always 2048 data bytes.
void page_crc(benchmark::State& state) {
    auto data = random_buffer(2048);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_calc(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}

} // namespace

// 64 KiB, and 4 MiB, the size of the NOR segments the digest check runs over.
BENCHMARK(sha256_ours)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(sha256_openssl)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(frame_crc)->Arg(1 << 10)->Arg(32 << 10);
BENCHMARK(page_crc);

BENCHMARK_MAIN();

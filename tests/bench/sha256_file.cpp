// sha256_file FILE: our SHA-256 of the whole file, printed as sha256sum prints it, so the two can be
// timed on the same bytes. The file is read whole, as serialload reads its images.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "digest.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sha256_file FILE\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        if (size > 0)
            bytes.resize(static_cast<size_t>(size));
        std::rewind(f);
    }
    size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size() || bytes.size() > UINT32_MAX) {
        std::fprintf(stderr, "%s: cannot read it whole\n", argv[1]);
        return 1;
    }
    uint8_t digest[32];
    sha256_compute(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
    for (uint8_t b : digest)
        std::printf("%02x", b);
    std::printf("  %s\n", argv[1]);
    return 0;
}

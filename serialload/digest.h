// SHA-256 of our own and the device digest comparison ("hashq").
#pragma once

#include <cstdint>

class serial_device;

struct sha256_context {
    // Bits of the full blocks hashed so far; sha256_final adds the remainder.
    uint64_t bit_count;
    uint32_t state[8];
    // Bytes waiting in block, 0 to 63 between calls; sha256_update and sha256_final refuse 64 or
    // more.
    uint32_t buffered;
    uint8_t block[64];
};

void sha256_init(sha256_context* context);
int sha256_compute(const uint8_t* data, uint32_t length, uint8_t out[32]);
int sha256_update(sha256_context* context, const uint8_t* data, uint32_t length);
int sha256_final(sha256_context* context, uint8_t out[32]);
int sha256_transform(sha256_context* context, const uint8_t block[64]);

int hash_verify(serial_device* port, uint32_t length, const uint8_t host_digest[32]);
int hash_verify_at(serial_device* port, uint32_t length, uint32_t start, const uint8_t host_digest[32]);

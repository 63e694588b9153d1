/*
 * Computes SHA-256 digests and compares them with the digest a device reports for a range of its
 * flash. Hashing runs from sha256_init through any number of sha256_update calls to sha256_final,
 * with sha256_transform folding each 64-byte block into the state; sha256_compute does all of this
 * for one buffer. The two hash_verify functions format a "hashq" command and leave the exchange
 * and the comparison to verify. They take a finished host digest and do no hashing themselves.
 */
#include "digest.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "uart.h"

namespace {

// SHA-256 round constants, which SHA256_ROUND reads by the name k; one changed digit alters the
// digests.
constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t digest_timeout_ms = 5000;

// n must lie between 1 and 31, since 0 would shift a 32-bit value by 32, which is undefined. The
// callers pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Builds the word from single bytes, so host byte order and alignment do not matter: 61 62 63 80
// gives 0x61626380. The casts come before the shifts because a promoted byte shifted by 24 could
// reach the sign bit of int.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One compression step; the caller rotates the roles of the eight working words instead of moving
// them, which is what keeps the loop fast.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                              \
    do {                                                                                                     \
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];     \
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));              \
        d += t1;                                                                                             \
        h = t1 + t2;                                                                                         \
    } while (0)

// Returns 0 only for a full match. Both directions are purged first, so that leftover bytes are
// not taken for the "hashs " header that must precede the digest.
int verify(serial_device* port, const char* line, int line_length, const uint8_t host_digest[32]) {
    purge_transmit(port);
    purge_receive(port);
    if (line_length > 0)
        uart_write(port, reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(line_length));

    char head[7] = {};
    uint32_t got = uart_read(port, reinterpret_cast<uint8_t*>(head), 6, digest_timeout_ms);
    if (got != 6 || std::memcmp(head, "hashs ", 6) != 0) {
        printf("hashq cmd fail, recv %.*s\n\r", static_cast<int>(strnlen(head, got)), head);
        return -1;
    }

    platform_sleep_ms(20);
    uint8_t device_digest[64] = {};
    // Up to 64 bytes are accepted, but only the first 32 are printed and compared.
    got = uart_read(port, device_digest, 64, digest_timeout_ms);

    printf("device:");
    for (int i = 0; i < 32; ++i)
        printf("%02x", device_digest[i]);
    printf("\n");
    printf("local :");
    for (int i = 0; i < 32; ++i)
        printf("%02x", host_digest[i]);
    printf("\n");

    // After a short read the rest of device_digest is still zero, so 20 received bytes print with
    // twelve 00 behind them; the length test keeps such a reply from counting as a match.
    if (got >= 32 && std::memcmp(device_digest, host_digest, 32) == 0) {
        printf("hash match\n\r");
        return 0;
    }
    printf("hash not match\n\r");
    return -1;
}

} // namespace

void sha256_init(sha256_context* context) {
    context->bit_count = 0;
    std::memcpy(context->state, initial_state, sizeof initial_state);
    context->buffered = 0;
    std::memset(context->block, 0, sizeof context->block);
}

// Changes only the state; the callers keep bit_count and buffered in step.
int sha256_transform(sha256_context* context, const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    // Stretches the 16 words of the block to 64. Each new word needs those 2, 7, 15 and 16 places
    // back, so the order must be ascending.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
    uint32_t e = context->state[4], f = context->state[5], g = context->state[6], h = context->state[7];
    // Each call shifts the names by one place, so the h written by one round serves as a in the
    // next. After eight rounds every name has its first role again, which is why the loop advances
    // by eight. The macro also uses w by name.
    for (int i = 0; i < 64; i += 8) {
        SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0);
        SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
        SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
        SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
        SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
        SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
        SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
        SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
    context->state[5] += f;
    context->state[6] += g;
    context->state[7] += h;
    return 0;
}

int sha256_update(sha256_context* context, const uint8_t* data, uint32_t length) {
    // A count of 64 or more cannot arise from these functions, so it marks a context that was not
    // initialized.
    if (context->buffered >= 64)
        return -1;
    while (length > 0) {
        // Whole blocks are hashed straight from the input, but only while nothing is buffered, or
        // bytes would be taken out of order. With 10 bytes waiting and 100 arriving, 54 complete
        // the block and 46 stay behind.
        if (context->buffered == 0 && length >= 64) {
            sha256_transform(context, data);
            context->bit_count += 512;
            data += 64;
            length -= 64;
            continue;
        }
        uint32_t take = 64 - context->buffered;
        if (take > length)
            take = length;
        std::memcpy(context->block + context->buffered, data, take);
        context->buffered += take;
        data += take;
        length -= take;
        if (context->buffered == 64) {
            sha256_transform(context, context->block);
            context->bit_count += 512;
            context->buffered = 0;
        }
    }
    return 0;
}

int sha256_final(sha256_context* context, uint8_t out[32]) {
    if (context->buffered >= 64)
        return -1;
    // Only full blocks were counted until now. For a message of 100 bytes, 512 bits are on record
    // and the 36 bytes left add 288, giving 800. This must come before the marker byte raises
    // buffered.
    context->bit_count += 8ull * context->buffered;
    context->block[context->buffered++] = 0x80;
    // The last eight bytes of the final block hold the length. A remainder of 55 bytes plus the
    // marker just fits; with 56 the marker makes it 57, so this block is padded and hashed, and
    // the length goes into another.
    if (context->buffered > 56) {
        std::memset(context->block + context->buffered, 0, 64 - context->buffered);
        sha256_transform(context, context->block);
        context->buffered = 0;
    }
    std::memset(context->block + context->buffered, 0, 56 - context->buffered);
    // The length goes in with its highest byte first: a message of 3 bytes has 24 bits and ends in
    // 0x18.
    for (int i = 0; i < 8; ++i)
        context->block[56 + i] = uint8_t(context->bit_count >> (56 - 8 * i));
    sha256_transform(context, context->block);
    // The state still holds the finished digest, so the context needs sha256_init before it hashes
    // another message.
    context->buffered = 0;
    for (int i = 0; i < 8; ++i)
        store_be32(out + 4 * i, context->state[i]);
    return 0;
}

int sha256_compute(const uint8_t* data, uint32_t length, uint8_t out[32]) {
    sha256_context context;
    sha256_init(&context);
    sha256_update(&context, data, length);
    sha256_final(&context, out);
    return 0;
}

int hash_verify(serial_device* port, uint32_t length, const uint8_t host_digest[32]) {
    char line[64];
    int n = snprintf(line, sizeof line, "hashq %d 0 0 \n", static_cast<int>(length));
    return verify(port, line, n, host_digest);
}

int hash_verify_at(serial_device* port, uint32_t length, uint32_t start, const uint8_t host_digest[32]) {
    char line[64];
    // The length goes out in decimal and the start in hex: 4096 bytes from 0x1000 give "hashq 4096
    // 1000 0 ".
    int n = snprintf(line, sizeof line, "hashq %d %x 0 \n", static_cast<int>(length), start);
    return verify(port, line, n, host_digest);
}

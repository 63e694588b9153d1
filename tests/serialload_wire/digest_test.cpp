/*
 * Checks sha256_compute and the init, update and final calls against known digests and OpenSSL,
 * then the hashq query that hash_verify and hash_verify_at send to a device. The sha256 tests need
 * no port. The wire_fixture tests play the device through on_write on a fake port and compare the
 * result, the printed text, the command sent and the time on the fake clock. One digest,
 * digest_hex, is the base for both the device's and the host's side, and the mismatch cases are
 * small changes to it.
 */
#include <openssl/evp.h>
#include <random>

#include "digest.h"
#include "wire_support.h"

namespace {

std::string hex(const uint8_t* d, size_t n = 32) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::string ours(const bytes& data) {
    uint8_t out[32];
    EXPECT_EQ(sha256_compute(data.data(), uint32_t(data.size()), out), 0);
    return hex(out);
}

std::string openssl(const bytes& data) {
    uint8_t out[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return hex(out, len);
}

TEST(sha256, standard_examples) {
    struct example {
        std::string message;
        const char* digest;
    } examples[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& e : examples)
        EXPECT_EQ(ours(to_bytes(e.message)), e.digest) << e.message.substr(0, 20);
}

TEST(sha256, agrees_with_openssl_around_every_block_boundary_whole_and_in_pieces) {
    std::mt19937 gen(256);
    // Padding adds a 0x80 byte and an 8-byte length, so 55 bytes still fit one block (55 + 1 + 8 =
    // 64) while 56 need a second. 119 and 120 repeat that edge one block later; 63 to 65 and 127
    // to 129 surround the block ends.
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 1000};
    // 3 MiB plus 61 bytes: the tail is over 55, so the padding takes one more block here too.
    lengths.push_back((3u << 20) + 61);
    const uint32_t pieces[] = {1, 3, 7, 13, 55, 63, 64, 65, 200, 4099};
    for (size_t n : lengths) {
        bytes data(n);
        for (auto& b : data)
            b = uint8_t(gen());
        const std::string expected = openssl(data);
        EXPECT_EQ(ours(data), expected) << n;
        if (n > 5000)
            continue;
        for (uint32_t piece : pieces) {
            sha256_context c;
            sha256_init(&c);
            // For n = 0 the loop makes no update call, so sha256_final runs on a freshly
            // initialised context. The last piece is cut to what is left: 57 bytes in pieces of 55
            // go in as 55 and 2.
            for (size_t at = 0; at < n; at += piece)
                ASSERT_EQ(sha256_update(&c, data.data() + at, uint32_t(std::min<size_t>(piece, n - at))), 0);
            // Until sha256_final runs, bit_count covers whole blocks only: 129 bytes give 2 * 512
            // = 1024, with one byte still waiting. A block counts as soon as it is full, so 64
            // bytes already give 512.
            EXPECT_EQ(c.bit_count, (n / 64) * 512) << n;
            uint8_t out[32];
            ASSERT_EQ(sha256_final(&c, out), 0);
            EXPECT_EQ(hex(out), expected) << n << " in pieces of " << piece;
        }
    }
}

TEST(sha256, corrupted_context_is_refused) {
    sha256_context c;
    sha256_init(&c);
    // A full block is processed at once, so a context in order holds fewer than 64 waiting bytes;
    // with 64, both calls have to return -1.
    c.buffered = 64;
    uint8_t out[32];
    const uint8_t byte = 1;
    EXPECT_EQ(sha256_update(&c, &byte, 1), -1);
    EXPECT_EQ(sha256_final(&c, out), -1);
}

const std::string digest_hex = "00112233445566778899aabbccddeeff0123456789abcdef00112233445566ff";

bytes digest_bytes() {
    bytes d(32);
    for (int i = 0; i < 32; ++i)
        d[i] = uint8_t(std::stoi(digest_hex.substr(2 * i, 2), nullptr, 16));
    return d;
}

TEST_F(wire_fixture, matching_digest_prints_both_lines_and_passes) {
    const bytes digest = digest_bytes();
    port->on_write = [&](fake_port& p, const uint8_t*, uint32_t) {
        p.reply("hashs ", 40);
        p.reply(digest, 60);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(hash_verify(port, 196608, digest.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "device:" + digest_hex + "\nlocal :" + digest_hex + "\nhash match\n\r");
    // The length is sent in decimal and the start in hex without a prefix: the second query below
    // turns start 0x30000 into 30000.
    EXPECT_EQ(written_text(), std::vector<std::string>{"hashq 196608 0 0 \n"});
    auto purges = fake_platform::events_of("purge");
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[0].a, unsigned(purge_tx_abort | purge_tx_clear));
    EXPECT_EQ(purges[1].a, unsigned(purge_rx_abort | purge_rx_clear));
    // Head at 40 ms, the 20 ms pause, the digest due at 60 ms: the read ends 100 ms after its last
    // byte, not after 5000 ms.
    EXPECT_EQ(fake_platform::now_ms(), 160u);

    SetUp();
    port->on_write = [&](fake_port& p, const uint8_t*, uint32_t) {
        p.reply("hashs ");
        p.reply(digest);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(hash_verify_at(port, 4096, 0x30000, digest.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(written_text(), std::vector<std::string>{"hashq 4096 30000 0 \n"});
}

TEST_F(wire_fixture, digest_failures) {
    const bytes digest = digest_bytes();
    bytes other = digest;
    // Flips the lowest bit of the last byte, 0xff to 0xfe, so the device line of that case ends in
    // fe.
    other[31] ^= 1;
    bytes short_digest(digest.begin(), digest.end() - 1);
    std::string short_hex = digest_hex.substr(0, 62) + "00";
    // A host digest ending in 00: the 31 bytes that came would match it with the missing byte read as 00.
    bytes ends_in_zero = digest;
    ends_in_zero[31] = 0x00;

    struct failure_case {
        std::string head;
        bytes device;
        std::string printed;
        // Rows that leave this out compare against the unchanged digest; only the last row brings
        // its own host digest.
        bytes host = digest_bytes();
    } cases[] = {
        {"hashsX", digest, "hashq cmd fail, recv hashsX\n\r"},
        {"hash", digest, "hashq cmd fail, recv hash\n\r"},
        {"", {}, "hashq cmd fail, recv \n\r"},
        {"hashs ", other,
         "device:" + digest_hex.substr(0, 62) + "fe\nlocal :" + digest_hex + "\nhash not match\n\r"},
        {"hashs ", short_digest, "device:" + short_hex + "\nlocal :" + digest_hex + "\nhash not match\n\r"},
        {"hashs ", short_digest, "device:" + short_hex + "\nlocal :" + short_hex + "\nhash not match\n\r",
         ends_in_zero},
    };
    for (const auto& c : cases) {
        SetUp();
        port->on_write = [&](fake_port& p, const uint8_t*, uint32_t) {
            if (!c.head.empty())
                p.reply(c.head);
            if (!c.device.empty())
                p.reply(c.device, 5);
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(hash_verify(port, 10, c.host.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST_F(wire_fixture, silent_console_fails_the_query_after_its_timeout) {
    const bytes digest = digest_bytes();
    testing::internal::CaptureStdout();
    EXPECT_EQ(hash_verify(port, 10, digest.data()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake_platform::now_ms(), 5000u);
}

} // namespace

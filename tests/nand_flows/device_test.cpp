/*
 * Drives the NAND functions against a simulated board and checks the commands sent, the bytes left
 * in the simulated flash and the messages printed. Most tests create a nand_bench first, because
 * port_handle() then returns the port that belongs to it. Two tests script a fake port directly,
 * to control how a reply is split or breaks off. The verify and bad-block functions take no
 * handle, so download_options.port_handle has to be set before they are called.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "nand/device.h"
#include "nand/formats.h"
#include "nand_bench.h"
#include "options.h"
#include "uart.h"
#include "xmodem.h"

namespace {

bytes block_of_pattern(uint8_t seed) {
    bytes block = pattern(nand_block_bytes, seed);
    return block;
}

// Read afresh at each call, since every test sets up a port of its own.
serial_device* port_handle() {
    return download_options.port_handle;
}

// Reads carry a page number, writes and erases a byte address counted at 2112 bytes a page. Block
// 24 starts at page 24 * 64 = 1536, which is 0x600 in snr, and at byte 1536 * 2112 = 0x318000 in
// sfwd and sne. The erase length 0x21000 is 64 * 2112, one block.
TEST(nand_device, commands_carry_page_numbers_and_byte_addresses) {
    nand_bench bench;
    bytes block = block_of_pattern(3);
    bytes page = pattern(nand_page_transfer, 9);
    uint8_t read_back[nand_page_transfer];
    uint8_t id[3] = {0, 0, 0};

    testing::internal::CaptureStdout();
    EXPECT_EQ(nand_read_chip_id(port_handle(), id), 3);
    EXPECT_EQ(nand_write_block(port_handle(), block.data(), 24), 0);
    EXPECT_EQ(nand_read_page(port_handle(), read_back, 1536), nand_page_transfer);
    EXPECT_EQ(nand_write_page(port_handle(), page.data(), 16 * 64), 0);
    EXPECT_EQ(nand_erase_block(port_handle(), 24), 0);
    std::string out = messages(testing::internal::GetCapturedStdout());

    EXPECT_EQ(out, "");
    EXPECT_EQ(command_lines(),
              (std::vector<std::string>{"snb 0x10\n", "sfwd 0 0 0x318000\n", "snr 0x600 0 2052 0\n",
                                        "sfwd 0 0 0x210000\n", "sne 0x318000 0x21000\n"}));
    EXPECT_EQ((bytes{id, id + 3}), (bytes{0xC2, 0xDA, 0x90}));
    // The read came before the erase: it saw the whole page 0 of block 24 as written.
    EXPECT_EQ(bytes(read_back, read_back + nand_page_transfer), bytes(block.begin(), block.begin() + 2052));
    EXPECT_TRUE(block_erased(bench, 24));
    // A single page keeps spare bytes 4-63 erased; the whole block 16 is left alone otherwise.
    bytes want_spare(nand_page_spare, 0xFF);
    std::copy(page.begin() + nand_page_data, page.end(), want_spare.begin());
    EXPECT_EQ(bench.data(16 * 64), bytes(page.begin(), page.begin() + nand_page_data));
    EXPECT_EQ(bench.spare(16 * 64), want_spare);
    EXPECT_EQ(bench.page(16 * 64 + 1), bytes(nand_page_bytes, 0xFF));
}

// The 2052 bytes arrive as 1000, 1000 and 52. Each read may ask only for what is still missing and
// must append to what is there.
TEST(nand_device, page_reply_in_pieces_is_gathered_in_order) {
    fake_platform::reset();
    fake_port* port = fake_platform::queue_port();
    bytes reply = pattern(nand_page_transfer, 5);
    port->on_write = [&](fake_port& p, const uint8_t*, uint32_t) {
        p.reply(bytes(reply.begin(), reply.begin() + 1000), 10);
        p.reply(bytes(reply.begin() + 1000, reply.begin() + 2000), 500);
        p.reply(bytes(reply.begin() + 2000, reply.end()), 1000);
    };
    serial_device* handle = open_uart_port("COM7");
    uint8_t page[nand_page_transfer];

    EXPECT_EQ(nand_read_page(handle, page, 7), nand_page_transfer);

    EXPECT_EQ(bytes(page, page + nand_page_transfer), reply);
    std::vector<uint32_t> asked;
    for (const auto& e : fake_platform::events_of("read"))
        asked.push_back(e.a);
    EXPECT_EQ(asked, (std::vector<uint32_t>{2052, 1052, 52}));
}

TEST(nand_device, a_device_that_falls_silent_ends_the_page_read) {
    struct silence_case {
        size_t sent;
    };
    for (silence_case c : {silence_case{0}, silence_case{1000}}) {
        SCOPED_TRACE(c.sent);
        fake_platform::reset();
        fake_port* port = fake_platform::queue_port();
        bytes reply = pattern(c.sent, 1);
        port->on_write = [&](fake_port& p, const uint8_t*, uint32_t) {
            if (!reply.empty())
                p.reply(reply, 1);
        };
        download_options.port_handle = open_uart_port("COM7");
        uint8_t page[nand_page_transfer];
        // Filled with 0xFF, the look of an erased page, so that the zeros found after the read
        // must have been put there by nand_read_page.
        std::memset(page, 0xFF, sizeof page);
        uint64_t start = fake_platform::now_ms();

        EXPECT_EQ(nand_read_page(download_options.port_handle, page, 3), static_cast<int>(c.sent));

        // Three empty reads of 3000 ms in a row end it, and the missing bytes can never pass for an
        // erased page.
        std::vector<port_event> reads = fake_platform::events_of("read");
        // With 1000 bytes sent, one read brings data and three come back empty, which makes four;
        // with nothing sent there are just the three empty ones.
        ASSERT_EQ(reads.size(), c.sent > 0 ? 4u : 3u);
        for (size_t i = reads.size() - 3; i < reads.size(); ++i)
            EXPECT_TRUE(reads[i].data.empty()) << i;
        EXPECT_GE(fake_platform::now_ms() - start, 3u * 3000);
        EXPECT_EQ(bytes(page, page + c.sent), reply);
        EXPECT_EQ(bytes(page + c.sent, page + nand_page_transfer), bytes(nand_page_transfer - c.sent, 0x00));
        // These are the very bytes that a short read leaves in the buffer, so comparing contents
        // alone would succeed. The verify has to fail because the page came back incomplete.
        bytes zeros(nand_page_transfer, 0x00);
        std::copy(reply.begin(), reply.end(), zeros.begin());
        uint8_t read_back[nand_page_transfer];
        EXPECT_FALSE(nand_verify_page(3, zeros.data(), read_back));
    }
}

// The printed number is the sender's count, not an error code: 135168 is a full block of 64 * 2112
// bytes, and the 3072 for a single page is more than the page's 2112 bytes.
TEST(nand_device, write_without_ok_prints_the_sender_result) {
    board_config config = nand_config();
    config.no_transfer_ok = true;
    nand_bench bench(config);
    bytes block = block_of_pattern(1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(nand_write_block(port_handle(), block.data(), 30), -1);
    EXPECT_EQ(nand_write_page(port_handle(), block.data(), 31 * 64), -1);
    EXPECT_EQ(messages(testing::internal::GetCapturedStdout()),
              "sfwd fail,tx_ret = 135168 \n\rsfwd fail,tx_ret = 3072 \n\r");
}

// The message calls it an address, but it is the block number in hexadecimal: 20 is 0x14.
TEST(nand_device, refused_erase_prints_the_block_number) {
    nand_bench bench(nand_config({{20, bad_block_kind::noerase}}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(nand_erase_block(port_handle(), 20), -1);
    EXPECT_EQ(messages(testing::internal::GetCapturedStdout()), "sne fail,block_address=0x14\n\r");
}

TEST(nand_device, block_verify_stops_at_the_first_differing_page) {
    nand_bench bench;
    bytes block = block_of_pattern(2);
    testing::internal::CaptureStdout();
    nand_write_block(port_handle(), block.data(), 40);
    uint8_t read_back[nand_page_transfer];
    // The command log keeps growing during the test, so each verify is measured as a difference.
    int before = count_lines_starting("snr ");
    EXPECT_TRUE(nand_verify_block(40, block.data(), read_back));
    EXPECT_EQ(count_lines_starting("snr ") - before, 64);

    bytes changed = bench.page(40 * 64 + 5);
    // Byte 100 lies within the 2052 bytes that a page read transfers. A change further back in the
    // spare area would not be seen by the verify.
    changed[100] ^= 1;
    // Goes straight into the model, past the port, so it adds no command to the log.
    bench.model.nand_write_raw(uint64_t(40 * 64 + 5) * nand_page_bytes, changed.data(), changed.size());
    before = count_lines_starting("snr ");
    EXPECT_FALSE(nand_verify_block(40, block.data(), read_back));
    testing::internal::GetCapturedStdout();
    // Pages 0 to 5 are read, and the sixth read finds the difference and ends the loop.
    EXPECT_EQ(count_lines_starting("snr ") - before, 6);
    // The buffer still holds the page that differed, as it was read from the device.
    EXPECT_EQ(bytes(read_back, read_back + nand_page_transfer),
              bytes(changed.begin(), changed.begin() + 2052));
}

// Marking takes the page content from the caller's buffer, erases the block, then writes page 0
// back with its first spare byte set to 0x00. The other 63 pages stay erased, so the block's
// former data is gone. Block 41 starts at byte 41 * 135168 = 0x549000.
TEST(nand_device, bad_block_mark_erases_and_rewrites_page_0) {
    nand_bench bench;
    bytes block = block_of_pattern(4);
    bytes read_back = pattern(nand_page_transfer, 8);
    testing::internal::CaptureStdout();
    nand_write_block(port_handle(), block.data(), 41);
    // The block write above has already logged its own command, so only the lines from here on are
    // compared.
    size_t lines_before = command_lines().size();

    nand_mark_bad_block(41, read_back.data());
    testing::internal::GetCapturedStdout();

    std::vector<std::string> lines = command_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()),
              (std::vector<std::string>{"sne 0x549000 0x21000\n", "sfwd 0 0 0x549000\n"}));
    bytes want(nand_page_bytes, 0xFF);
    std::copy(read_back.begin(), read_back.end(), want.begin());
    want[nand_page_data] = 0x00;
    EXPECT_EQ(bench.page(41 * 64), want);
    for (int j = 1; j < 64; ++j)
        ASSERT_EQ(bench.page(41 * 64 + j), bytes(nand_page_bytes, 0xFF)) << j;
}

} // namespace

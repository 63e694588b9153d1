/*
 * Checks the XMODEM sender byte by byte: the test queues the receiver's start byte, scripts an
 * answer to each write, runs a transfer and compares the logged writes and the result. The start
 * byte picks the check mode ('C' for CRC, NAK for checksum), so it must be queued before the send.
 * Calling SetUp again inside a test gives a fresh port and an empty log, which keeps one
 * transfer's writes apart from the next. The transfers near 2 GiB replace the logging fake with a
 * receiver that only counts.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <random>
#include <sys/mman.h>

#include "wire_support.h"

namespace {

// One-byte strings, so that replies can be joined with +, as in can + can.
const std::string ack(1, char(xmodem_ack));
const std::string nak(1, char(xmodem_nak));
const std::string can(1, char(xmodem_can));

// Bit by bit, straight from the definition, to check the table-driven one.
uint16_t reference_crc(const uint8_t* p, size_t n) {
    // Starts from zero, so an empty input gives 0.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top and is shifted out in eight steps. For the single byte 0x01,
        // crc is 0x0100, seven shifts make it 0x8000, and the eighth drops the top bit and leaves
        // 0x1021.
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and a
// failure can be repeated.
bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto& b : out)
        b = uint8_t(gen());
    return out;
}

TEST(xmodem_crc, matches_the_published_check_value_and_a_bitwise_reference) {
    const std::string digits = "123456789";
    EXPECT_EQ(xmodem_crc16(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x31C3);
    // 65536 and 70000 do not fit in 16 bits, so a length cut to 16 bits would show here.
    bytes data = random_bytes(70000, 7);
    for (size_t n : {0u, 1u, 2u, 127u, 1024u, 65536u, 70000u})
        EXPECT_EQ(xmodem_crc16(data.data(), uint32_t(n)), reference_crc(data.data(), n)) << n;
}

// The first two fields are arguments for the sender; the last two are the frame type and data size
// they must select.
struct frame_case {
    uint8_t flag;
    int32_t kib;
    uint8_t type;
    uint32_t size;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// frame_case; without it a failing case is printed as raw bytes.
void PrintTo(const frame_case& c, std::ostream* os) {
    *os << "type " << int(c.type) << ", " << c.size << " bytes";
}

class xmodem_frames : public wire_fixture, public testing::WithParamInterface<frame_case> {};

// Length S + 1 in both check modes: a full frame, then one byte, SUB and zeros; the EOT end.
TEST_P(xmodem_frames, short_last_frame_is_filled_and_checked) {
    const frame_case c = GetParam();
    for (bool crc : {true, false}) {
        // Each check mode needs its own log, otherwise the second pass would also count the first
        // pass's writes.
        SetUp();
        bytes data = random_bytes(c.size + 1, c.size);
        port->reply(crc ? "C" : nak);
        script_replies(port, {}, ack);
        // The result counts whole frames, fill included: 129 bytes in frames of 128 give 256.
        ASSERT_EQ(xmodem_send(data.data(), int32_t(data.size()), c.flag, c.kib, 0), int32_t(2 * c.size));

        auto w = written();
        ASSERT_EQ(w.size(), 3u);
        // Three header bytes, the data area, then two CRC bytes or one sum byte: 133 or 132 for an
        // area of 128.
        const size_t frame_len = c.size + (crc ? 5 : 4);
        for (int k = 0; k < 2; ++k) {
            const bytes& f = w[k];
            ASSERT_EQ(f.size(), frame_len);
            EXPECT_EQ(f[0], c.type);
            EXPECT_EQ(f[1], k + 1);
            // The third byte is the complement of the block number: 1 goes with 254, 2 with 253.
            EXPECT_EQ(f[2], 254 - k);
            bytes area(f.begin() + 3, f.begin() + 3 + c.size);
            bytes expected(c.size, 0);
            if (k == 0) {
                expected.assign(data.begin(), data.begin() + c.size);
            } else {
                // The second frame carries the one byte left over, so SUB follows at once and the
                // rest stays zero.
                expected[0] = data.back();
                expected[1] = xmodem_sub;
            }
            EXPECT_EQ(area, expected);
            if (crc) {
                // The check covers the data area alone, without the header, and the CRC goes out
                // high byte first.
                uint16_t v = reference_crc(area.data(), area.size());
                EXPECT_EQ(f[3 + c.size], v >> 8);
                EXPECT_EQ(f[4 + c.size], v & 0xFF);
            } else {
                uint8_t sum = uint8_t(std::accumulate(area.begin(), area.end(), 0u));
                EXPECT_EQ(f[3 + c.size], sum);
            }
        }
        // A transfer's end is written as four bytes, EOT and three zeros.
        EXPECT_EQ(w[2], (bytes{xmodem_eot, 0, 0, 0}));
    }
}

// The KiB value counts only with flag 1: flag 0 with 32 still gives 128. With flag 1, the values
// 1, 0 and -3 all give 1024.
INSTANTIATE_TEST_SUITE_P(sizes, xmodem_frames,
                         testing::Values(frame_case{0, 32, 0x01, 128}, frame_case{1, 1, 0x02, 1024},
                                         frame_case{1, 0, 0x02, 1024}, frame_case{1, -3, 0x02, 1024},
                                         frame_case{1, 4, 0xA3, 4096}, frame_case{1, 8, 0xA4, 8192},
                                         frame_case{1, 16, 0xA0, 16384}, frame_case{1, 32, 0xA1, 32768},
                                         frame_case{1, 64, 0xA2, 65536}));

// A receiver that acknowledges everything, bound straight to the sender: a transfer of 2 GiB through
// the logging fake would keep every frame it wrote.
struct counting_receiver {
    // The state is static because the callbacks receive only the device pointer, which is null
    // here. It therefore survives from one case to the next unless reset is called.
    static inline uint64_t frames = 0;
    static inline bool ended = false;
    static inline bool started = false;
    static inline bytes last_area;

    static void reset() {
        frames = 0;
        ended = started = false;
        last_area.clear();
    }
    // Sorts writes by length: four bytes starting with EOT are the end, and longer ones are
    // frames. Anything shorter, such as a single CAN, is accepted without being counted. Returning
    // count reports the write as complete.
    static uint32_t write(serial_device*, const uint8_t* data, uint32_t count) {
        if (count == 4 && data[0] == xmodem_eot) {
            ended = true;
        } else if (count > 4) {
            ++frames;
            last_area.assign(data + 3, data + count - 1); // checksum mode: one check byte
        }
        return count;
    }
    static uint32_t read(serial_device*, uint8_t* buffer, uint32_t, uint32_t) {
        // The first read after a reset gives the NAK that starts checksum mode; each later one
        // gives an ACK, so no frame is repeated.
        buffer[0] = started ? xmodem_ack : xmodem_nak;
        started = true;
        return 1;
    }
};

// Images just under 2 GiB, where the fill of the last frame carries the count past INT32_MAX. The
// image is a mapping that is never written but for its tail, so no 2 GiB is ever allocated.
TEST(xmodem_large, counts_past_int32_max_end_the_transfer_and_read_nothing_outside_the_image) {
    // One byte more than INT32_MAX, so the longest image still ends inside the mapping.
    const size_t mapped = size_t(1) << 31;
    auto* image = static_cast<uint8_t*>(
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(image, MAP_FAILED);
    struct large_case {
        int32_t kib;
        int32_t length;
        uint32_t frame;
        int32_t result;
    } cases[] = {
        {32, INT32_MAX - 32766, 32768, INT32_MAX}, // 2,147,450,881: the first size whose count wraps
        {32, INT32_MAX, 32768, INT32_MAX},
        {1, INT32_MAX - 1023, 1024, INT32_MAX - 1023}, // whole frames: the count reaches the length
        {1, INT32_MAX - 1022, 1024, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        counting_receiver::reset();
        xmodem_init(nullptr, counting_receiver::write, counting_receiver::read);
        // Yields a full frame rather than 0 when the length divides evenly. For 2,147,450,881 and
        // 32768 it gives 1; for INT32_MAX - 1023 and 1024 it gives 1024.
        const uint32_t tail = uint32_t((int64_t(c.length) - 1) % c.frame + 1);
        uint8_t* end = image + c.length;
        for (uint32_t i = 0; i < tail; ++i)
            end[-int64_t(tail) + i] = uint8_t(i * 7 + 1);

        EXPECT_EQ(xmodem_send(image, c.length, 1, c.kib, 0), c.result);
        // Rounds up in 64 bits, because adding frame - 1 to such a length does not fit in int32_t.
        // The first case gives 65536 frames, 2^31 bytes in all, which the sender reports as
        // INT32_MAX.
        EXPECT_EQ(counting_receiver::frames, (uint64_t(c.length) + c.frame - 1) / c.frame);
        EXPECT_TRUE(counting_receiver::ended);
        bytes expected(c.frame, 0);
        std::memcpy(expected.data(), end - tail, tail);
        // A full last frame has no room for SUB, and writing it would run past the vector. With
        // INT32_MAX and 32768 the tail is 32767, so SUB takes the last place.
        if (tail < c.frame)
            expected[tail] = xmodem_sub;
        EXPECT_EQ(counting_receiver::last_area, expected);
        // Clears the pattern so that the next case starts from an all-zero image again.
        std::memset(end - tail, 0, tail);
    }
    munmap(image, mapped);
}

// Reduces each write to a short name; a frame is known by its block number only, its content is
// not compared. An unexpected single byte makes at(1) throw, so it cannot pass as a frame.
std::vector<std::string> shown_writes() {
    std::vector<std::string> shown;
    for (const bytes& w : written()) {
        if (w == bytes{xmodem_can})
            shown.push_back("can");
        else if (w == bytes{xmodem_ack})
            shown.push_back("ack");
        else if (w == bytes{xmodem_eot, 0, 0, 0})
            shown.push_back("eot");
        else
            shown.push_back("frame " + std::to_string(w.at(1)));
    }
    return shown;
}

// An interrupt in a transfer: the frame on the line is finished and the board's reply to it is awaited
// for the usual reply time-out, never longer; then three CANs end the transfer and the program exits.
// A frame that the board did not acknowledge is not sent again. Once the end is on its way the program
// exits at once.
TEST_F(wire_fixture, interrupt_ends_the_transfer_at_the_next_frame_boundary) {
    struct interrupt_case {
        const char* name;
        int at_write;            // 0: pending before the transfer starts (it came during the start handshake)
        std::string reply;       // the board's reply to that write ("": none)
        uint32_t reply_delay_ms; // after the write
        std::vector<std::string> writes;
        uint32_t cans_after_ms; // from the interrupted write to the first CAN
    } cases[] = {
        {"start handshake", 0, ack, 1, {"can", "can", "can"}, 0},
        {"first frame, prompt ACK", 1, ack, 1, {"frame 1", "can", "can", "can"}, 1},
        {"middle frame, late ACK", 2, ack, 700, {"frame 1", "frame 2", "can", "can", "can"}, 700},
        {"last frame, ACK", 3, ack, 300, {"frame 1", "frame 2", "frame 3", "can", "can", "can"}, 300},
        {"frame answered NAK", 2, nak, 200, {"frame 1", "frame 2", "can", "can", "can"}, 200},
        {"frame not answered", 2, "", 0, {"frame 1", "frame 2", "can", "can", "can"}, 1000},
        {"reply after the time-out", 2, ack, 1500, {"frame 1", "frame 2", "can", "can", "can"}, 1000},
        {"board cancels", 2, can + can, 50, {"frame 1", "frame 2", "ack"}, 0},
        {"end of transfer", 4, ack, 1, {"frame 1", "frame 2", "frame 3", "eot"}, 0},
    };
    // 2500 bytes make three frames of 1024, so write 4 is the end of the transfer.
    const bytes data = random_bytes(2500, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        port->reply("C");
        int writes = 0;
        // Counts writes from one. The interrupted write gets the case's reply, or silence, and the
        // others an ACK after 1 ms. The lambda holds references to c and writes, so it is valid
        // only within this pass of the loop.
        port->on_write = [&c, &writes](fake_port& p, const uint8_t*, uint32_t) {
            if (++writes != c.at_write)
                p.reply(ack, 1);
            else if (!c.reply.empty())
                p.reply(c.reply, c.reply_delay_ms);
        };
        if (c.at_write == 0)
            fake_platform::set_interrupt_pending();
        else
            fake_platform::interrupt_at_write(c.at_write);
        // The fake turns the program's exit into an exception, which lets the loop go on to the
        // next case.
        EXPECT_THROW(xmodem_send(data.data(), int32_t(data.size()), 1, 1, 0),
                     fake_platform::interrupted_exit);

        EXPECT_EQ(shown_writes(), c.writes) << fake_platform::dump();
        // A copy of the log; the pointers collected below point into it, so it must outlive them.
        const auto log = fake_platform::events();
        EXPECT_EQ(log.back().what, "exit interrupted");
        // The rest measures the time from the interrupted write to the first CAN, which needs both
        // to exist.
        if (c.at_write == 0 || c.writes.back() != "can")
            continue;
        // The interrupted write, the reply read under the sender's time-out, the CANs after it.
        std::vector<const port_event*> host_writes, reads_after;
        for (const port_event& e : log) {
            if (e.what == "write")
                host_writes.push_back(&e);
            else if (e.what == "read" && int(host_writes.size()) >= c.at_write)
                reads_after.push_back(&e);
        }
        const bool cancelled_by_board = c.reply == can + can;
        ASSERT_EQ(reads_after.size(), cancelled_by_board ? 2u : 1u) << fake_platform::dump();
        // The reply is awaited under the usual 1000 ms, with no special value for an interrupt.
        EXPECT_EQ(reads_after[0]->b, 1000u);
        // at_write counts from one, so index at_write - 1 is the interrupted write and at_write
        // the one after it. An ACK after 700 ms gives a gap of 700; one due after 1500 ms gives
        // 1000, as the time-out comes first.
        const uint64_t interrupted_at = host_writes[size_t(c.at_write - 1)]->at_ms;
        const port_event* first_can = host_writes[size_t(c.at_write)];
        EXPECT_EQ(first_can->at_ms - interrupted_at, c.cans_after_ms) << fake_platform::dump();
    }
}

TEST_F(wire_fixture, length_zero_and_whole_frames_need_no_fill) {
    port->reply("C");
    script_replies(port, {}, ack);
    // With length 0 the null image must not be read; the end alone goes out.
    EXPECT_EQ(xmodem_send(nullptr, 0, 1, 1, 0), 0);
    EXPECT_EQ(written(), (std::vector<bytes>{{xmodem_eot, 0, 0, 0}}));

    SetUp();
    bytes data = random_bytes(3 * 1024, 3);
    port->reply("C");
    script_replies(port, {}, ack);
    EXPECT_EQ(xmodem_send(data.data(), 3 * 1024, 1, 1, 0), 3 * 1024);
    auto w = written();
    // Three frames and the end: an image that fills its last frame gets no extra frame for SUB.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(bytes(w[2].begin() + 3, w[2].begin() + 3 + 1024), bytes(data.begin() + 2048, data.end()));
}

TEST_F(wire_fixture, block_numbers_wrap_after_255) {
    bytes data = random_bytes(258 * 128, 258);
    port->reply(nak);
    script_replies(port, {}, ack);
    ASSERT_EQ(xmodem_send(data.data(), int32_t(data.size()), 0, 1, 0), int32_t(data.size()));
    auto w = written();
    // 258 blocks and the end. The number is one byte, so block 256 goes out as 0 and block 257 as
    // 1.
    ASSERT_EQ(w.size(), 259u);
    const uint8_t numbers[] = {254, 255, 0, 1};
    for (int i = 0; i < 4; ++i) {
        // Index 253 is the 254th frame, so the four frames checked lie on both sides of the wrap.
        const bytes& f = w[253 + i];
        EXPECT_EQ(f[1], numbers[i]);
        EXPECT_EQ(f[2], uint8_t(255 - numbers[i]));
        EXPECT_EQ(bytes(f.begin() + 3, f.begin() + 131),
                  bytes(data.begin() + (253 + i) * 128, data.begin() + (254 + i) * 128));
    }
}

TEST_F(wire_fixture, frame_is_resent_until_acknowledged) {
    bytes data = random_bytes(100, 1);
    port->reply("C");
    // NAK, a stray byte, CAN then ACK (no cancellation), silence; then ACK.
    script_replies(port, {nak, "x", can + ack, "", ack}, ack);
    ASSERT_EQ(xmodem_send(data.data(), 100, 1, 1, 0), 1024);
    auto w = written();
    // Four replies fail to acknowledge, so the frame goes out five times, followed by the end. An
    // ACK straight after a CAN does not count as one.
    ASSERT_EQ(w.size(), 6u);
    // A repeat must be the same bytes, block number included, or the receiver would take it for
    // new data.
    for (int k = 1; k < 5; ++k)
        EXPECT_EQ(w[k], w[0]);
    EXPECT_EQ(w[0][1], 1);
}

TEST_F(wire_fixture, double_can_cancels_with_one_ack) {
    bytes data = random_bytes(3000, 2);
    port->reply("C");
    script_replies(port, {ack, can + can}, "");
    EXPECT_EQ(xmodem_send(data.data(), 3000, 1, 1, 0), -1);
    auto w = written();
    // Two frames and a single ACK: a cancel by the receiver is confirmed, not answered with CANs.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1][1], 2);
    EXPECT_EQ(w[2], bytes{xmodem_ack});

    // The same cancel in place of a start byte: no frame may go out.
    SetUp();
    port->reply(can + can);
    EXPECT_EQ(xmodem_send(data.data(), 3000, 1, 1, 0), -1);
    EXPECT_EQ(written(), std::vector<bytes>{bytes{xmodem_ack}});
}

TEST_F(wire_fixture, can_followed_by_another_byte_at_the_start_drops_that_byte) {
    bytes data = random_bytes(10, 4);
    // The 'C' after the CAN is no start byte; the NAK that follows starts checksum mode.
    port->reply(can + "C" + nak);
    script_replies(port, {}, ack);
    ASSERT_EQ(xmodem_send(data.data(), 10, 1, 1, 0), 1024);
    // 1024 + 4 is the checksum length; had the 'C' counted, the frame would have 1029 bytes.
    EXPECT_EQ(written().at(0).size(), 1024u + 4);
}

TEST_F(wire_fixture, no_start_byte_in_sixteen_tries_gives_up_with_three_cans) {
    bytes data = random_bytes(10, 5);
    // None of these is 'C', NAK or CAN, so each uses up one try.
    port->reply("xyz");
    EXPECT_EQ(xmodem_send(data.data(), 10, 1, 1, 0), -2);
    std::vector<bytes> three_cans(3, bytes{xmodem_can});
    EXPECT_EQ(written(), three_cans);
    EXPECT_EQ(fake_platform::events_of("read").size(), 16u);
    // Three stray bytes, then thirteen silent seconds.
    EXPECT_EQ(fake_platform::now_ms(), 13000u);
}

TEST_F(wire_fixture, frame_not_acknowledged_in_25_attempts_gives_up) {
    bytes data = random_bytes(10, 6);
    port->reply("C");
    script_replies(port, {}, nak);
    EXPECT_EQ(xmodem_send(data.data(), 10, 1, 1, 0), -4);
    auto w = written();
    // 25 copies of the frame, then three CANs at indexes 25 to 27.
    ASSERT_EQ(w.size(), 28u);
    for (int k = 25; k < 28; ++k)
        EXPECT_EQ(w[k], bytes{xmodem_can});
}

TEST_F(wire_fixture, end_not_acknowledged_in_ten_tries_sends_no_can) {
    bytes data = random_bytes(10, 8);
    port->reply("C");
    // The single frame is acknowledged; the NAKs then meet only the end.
    script_replies(port, {ack}, nak);
    EXPECT_EQ(xmodem_send(data.data(), 10, 1, 1, 0), -5);
    auto w = written();
    // One frame and ten ends; a CAN would be a twelfth write.
    ASSERT_EQ(w.size(), 11u);
    for (int k = 1; k < 11; ++k)
        EXPECT_EQ(w[k], (bytes{xmodem_eot, 0, 0, 0}));
}

TEST_F(wire_fixture, nand_page_shows_three_progress_lines_and_done) {
    // Two full frames and four bytes, so the last frame is nearly all fill.
    bytes page = random_bytes(2052, 9);
    port->reply("C");
    script_replies(port, {}, ack);
    testing::internal::CaptureStdout();
    ASSERT_EQ(xmodem_send(page.data(), 2052, 1, 1, 1), 3072);
    auto bar = [](int filled) {
        return "[" + std::string(filled, '=') + std::string(40 - filled, ' ') + "]";
    };
    // Columns and percent round down: 1024 of 2052 gives 19 of 40 columns and 49%, and 2048 gives
    // 39 and 99%. The last count, 3072, passes the image size, so the total shown rises to match
    // and the line reads 100%.
    const std::string expected = "\rprograming\t" + bar(19) + "  49%         1024/        2052 bytes" +
                                 "\rprograming\t" + bar(39) + "  99%         2048/        2052 bytes" +
                                 "\rprograming\t" + bar(40) + " 100%         3072/        3072 bytes" +
                                 "\n\rprograming done.\n\r";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    auto last = written().at(2);
    EXPECT_EQ(bytes(last.begin() + 3, last.begin() + 9),
              (bytes{page[2048], page[2049], page[2050], page[2051], xmodem_sub, 0}));
}

TEST(xmodem_progress, edge_counts) {
    testing::internal::CaptureStdout();
    // A total of 0 is shown as 1, which leaves the line at 0% and without the closing message.
    print_progress("programing", 0, 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "\rprograming\t[                                        ]   0%            0/           1 bytes");
    testing::internal::CaptureStdout();
    // A count above the total raises the total to the count, so the bar never passes 40 columns.
    print_progress("programing", 500, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rprograming\t[========================================] 100%          500/         500 bytes"
              "\n\rprograming done.\n\r");
}

TEST_F(wire_fixture, empty_transfer_reads_past_naks_to_the_ack) {
    script_replies(port, {nak + nak + ack});
    EXPECT_EQ(xmodem_send_eot(), 0);
    // This end is a bare EOT, unlike the four bytes that close a normal transfer, and the NAKs
    // before the ACK cause no repeat.
    EXPECT_EQ(written(), std::vector<bytes>{bytes{xmodem_eot}});

    SetUp();
    // With no reply at all, it gives up after sixteen tries.
    EXPECT_EQ(xmodem_send_eot(), -1);
    EXPECT_EQ(written(), std::vector<bytes>(16, bytes{xmodem_eot}));

    // A receiver that never stops sending NAK still lets every try end.
    SetUp();
    script_replies(port, {}, std::string(200, char(xmodem_nak)));
    EXPECT_EQ(xmodem_send_eot(), -1);
    EXPECT_EQ(written().size(), 16u);
    // Each try stops after 65 reads although 200 NAKs follow each write, so a try ends by its own
    // limit and not because the input runs dry.
    EXPECT_EQ(fake_platform::events_of("read").size(), 16u * 65);
}

} // namespace

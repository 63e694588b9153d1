// The device model through its interface, in virtual time: console, transfer receiver, NOR, NAND,
// k7 wake-up and the faults that the host's tests rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board_model.h"

namespace {

using bytes = std::vector<uint8_t>;

// These are the one-byte replies and the end mark of the transfer protocol. The tests compare
// whole replies against them, so an extra or missing byte fails a case as surely as a wrong one.
constexpr uint8_t ack = 0x06, nak = 0x15, can = 0x18, eot = 0x04;
// A block is 64 pages of 2112 bytes, 64 x 2112 = 135168. Page p of block k therefore has the
// number k x 64 + p and starts at byte (k x 64 + p) x 2112, the arithmetic that the NAND tests use
// for their addresses.
constexpr uint32_t block_bytes = 135168, page_bytes = 2112;

bytes b(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Two digits make one byte, so "e3b0" gives E3 B0. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes std::stoi throw.
bytes hex(const std::string& h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Flattens the chunks of a reply and drops their delays. A test that cares about timing or about
// how the reply is split has to look at the vector itself.
bytes joined(const std::vector<timed_output>& out) {
    bytes all;
    for (const auto& o : out)
        all.insert(all.end(), o.bytes.begin(), o.bytes.end());
    return all;
}

// CRC-16/XMODEM bit by bit, kept apart from the model's table-driven one.
uint16_t reference_crc(const uint8_t* d, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register and leaves it bit by bit. For the single byte
        // 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth
        // shifts the bit out and leaves 0x1021. The casts keep the register at 16 bits.
        crc ^= static_cast<uint16_t>(d[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bytes pattern(size_t n, unsigned seed) {
    bytes p(n);
    // The i >> 8 term keeps the data from repeating every 256 bytes, since i * 7 alone does: with
    // seed 1, byte 0 is 31 and byte 256 is 32. A 256-byte piece stored at the wrong place thus
    // shows up. Seeds that differ by 256 give the same bytes.
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return p;
}

// A frame as the host's sender writes it; data shorter than the area is filled with 0x1A and zeros.
bytes frame(uint8_t type, size_t area, uint8_t block, const bytes& data, bool crc = true) {
    // The third byte is the complement of the block number, so the two add up to 0xFF: block 3
    // goes with 0xFC.
    bytes f = {type, block, static_cast<uint8_t>(0xFF - block)};
    bytes a(area, 0);
    // Data longer than the area is cut to it. The minimum also keeps the copy inside both vectors
    // when the data is short.
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(area, data.size())),
              a.begin());
    // A full area gets no filler mark, as there is no room for one. With 476 bytes in a 1024-byte
    // area, byte 476 is 0x1A and the other 547 are zero.
    if (data.size() < area)
        a[data.size()] = 0x1A;
    f.insert(f.end(), a.begin(), a.end());
    if (crc) {
        // The check value covers the area with its filler but not the three header bytes, and goes
        // out high byte first. A 128-byte frame is thus 133 bytes long with a CRC and 132 with the
        // one-byte sum.
        uint16_t c = reference_crc(a.data(), a.size());
        f.push_back(static_cast<uint8_t>(c >> 8));
        f.push_back(static_cast<uint8_t>(c));
    } else {
        uint8_t sum = 0;
        for (uint8_t x : a)
            sum = static_cast<uint8_t>(sum + x);
        f.push_back(sum);
    }
    return f;
}

bytes frame1k(uint8_t block, const bytes& data) {
    return frame(0x02, 1024, block, data);
}
bytes frame128(uint8_t block, const bytes& data) {
    return frame(0x01, 128, block, data);
}
const bytes eot4 = {eot, 0, 0, 0};

// The host side of the line in virtual time.
struct bench {
    // The model has no clock of its own here: it is told the time with each call. now moves when a
    // test sets it or calls idle_at, so two sends in a row happen at the same instant, and delays
    // in a reply are reported rather than waited for.
    board_model model;
    uint64_t now = 0;

    explicit bench(const board_config& c = {}) : model(c) {}

    std::vector<timed_output> send(const bytes& data) {
        std::vector<timed_output> out;
        model.receive(data.data(), data.size(), now, out);
        return out;
    }
    std::vector<timed_output> send(const std::string& text) { return send(b(text)); }
    std::vector<timed_output> rate(int32_t baud) {
        std::vector<timed_output> out;
        model.line_rate(baud, now, out);
        return out;
    }
    // Moves the clock to t and leaves it there, so whatever is sent next happens at t. Passing
    // model.next_timer_ms() runs the model exactly to its next deadline.
    std::vector<timed_output> idle_at(uint64_t t) {
        now = t;
        std::vector<timed_output> out;
        model.idle(now, out);
        return out;
    }
    std::string last_log() const { return model.log().empty() ? "" : model.log().back(); }
};

board_config nand_board() {
    board_config c;
    c.nand = true;
    return c;
}

TEST(BoardConsole, RepliesToCommandLines) {
    // The SHA-256 of no bytes at all, which is what a query with length 0 asks for. The board
    // sends the digest as 32 raw bytes behind the text "hashs ", not as hex digits.
    const bytes empty_digest = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct case_ {
        const char* name;
        std::function<void(board_config&)> setup;
        std::vector<std::string> lines;
        bytes reply;
    };
    bytes probe_reply = b("hashs ");
    probe_reply.insert(probe_reply.end(), empty_digest.begin(), empty_digest.end());
    const case_ cases[] = {
        {"ping is echoed", [](board_config&) {}, {"ping\n", "ping\n"}, b("pingping")},
        {"first ping missed",
         [](board_config& c) { c.miss_first_ping = true; },
         {"ping\n", "ping\n"},
         b("ping")},
        {"silent board",
         [](board_config& c) { c.silent = true; },
         {"ping\n", "fwd 0 0 0 \n", "hashq 0 0 0\n"},
         {}},
        {"lines the board only notes",
         [](board_config&) {},
         {"disc\n", "WDTRST\r\n", "bogus 1 2\n", "ping 1\n"},
         {}},
        {"probe on a NOR board", [](board_config&) {}, {"hashq 0 0 0\n"}, probe_reply},
        {"probe on a NAND board",
         [](board_config& c) { c.nand = true; },
         {"hashq 0 0 0\n", "hashq 4 0 0 \n"},
         {}},
        {"NAND commands on a NOR board", [](board_config&) {}, {"snb 0x10\n", "snr 0x0 0 2052 0\n"}, {}},
        {"chip ID", [](board_config& c) { c.nand = true; }, {"snb 0x10\n"}, {0xC2, 0xDA, 0x90}},
        {"stray protocol bytes before a line", [](board_config&) {}, {"\x06\x04ping\n"}, b("ping")},
    };
    for (const auto& c : cases) {
        // Config and board are made anew for each case, so a fault set in one cannot reach the
        // next. Within a case the lines share one board, which is what lets the missed first ping
        // be followed by an answered one.
        board_config config;
        c.setup(config);
        bench board(config);
        bytes reply;
        for (const auto& line : c.lines) {
            bytes r = joined(board.send(line));
            reply.insert(reply.end(), r.begin(), r.end());
        }
        EXPECT_EQ(reply, c.reply) << c.name;
        // Lines that get no reply must still be logged, once each. This also holds for the silent
        // board and for unknown commands, and the stray bytes before "ping" must not make a line
        // of their own.
        EXPECT_EQ(board.model.log().size(), c.lines.size()) << c.name;
    }
}

TEST(BoardConsole, LogShowsLinesAsReceived) {
    bench board;
    board.send("seras 100 100 0 0\n");
    board.send("WDTRST\r\n");
    board.send("ATXX\r");
    // The same rate given twice leaves one "rate" line in the log. Control characters are logged
    // as visible escapes, hence the double backslashes in the expected strings, and "k7dlmode" is
    // logged without waiting for a line end.
    board.rate(921600);
    board.rate(921600);
    board.send("k7dlmode");
    std::vector<std::string> expected = {"cmd seras 100 100 0 0\\n", "cmd WDTRST\\r\\n", "cmd ATXX\\r",
                                         "rate 921600", "cmd k7dlmode"};
    EXPECT_EQ(board.model.log(), expected);
}

TEST(BoardConsole, UcfgIsConfirmedAtTheNewRateOnly) {
    bench board;
    EXPECT_TRUE(board.send("ucfg 1500000 0 0\n").empty());
    EXPECT_TRUE(board.model.wants_line_rate());
    board.now = 100;
    // A switch to some rate other than the announced one must not release the "OK". The request
    // stays open until 1500000 arrives.
    EXPECT_TRUE(board.rate(921600).empty());
    auto out = board.rate(1500000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, b("OK"));
    // After the host's own purge that follows its switch.
    EXPECT_GT(out[0].delay_ms, 0u);
    EXPECT_FALSE(board.model.wants_line_rate());
    EXPECT_EQ(board.last_log(), "rate 1500000");

    // Already at the rate: confirmed without a switch, once the host's 100 ms pause is over.
    out = board.send("ucfg 1500000 0 0\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, b("OK"));
    EXPECT_GT(out[0].delay_ms, 100u);

    // With this fault the board takes the right rate and still stays quiet, which is how a host's
    // time-out on the confirmation can be provoked.
    board_config mute;
    mute.no_ucfg_ok = true;
    bench silent(mute);
    silent.send("ucfg 1500000 0 0\n");
    EXPECT_TRUE(silent.rate(1500000).empty());
}

TEST(BoardConsole, TurnaroundDelaysEveryReply) {
    board_config c;
    c.turnaround_ms = 7;
    c.erase_delay_ms = 300;
    bench board(c);
    auto out = board.send("ping\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delay_ms, 7u);
    out = board.send("ceras 0 0\n");
    ASSERT_EQ(out.size(), 1u);
    // The erase time comes on top of the turnaround: 300 + 7 = 307 ms. The start byte of a
    // transfer waits for the turnaround alone.
    EXPECT_EQ(out[0].delay_ms, 307u);
    out = board.send("fwd 0 0 0 \n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delay_ms, 7u);
}

TEST(BoardNor, DigestCoversTheMostRecentTransferAddress) {
    const bytes abc_digest = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (bool wrong : {false, true}) {
        board_config c;
        c.wrong_digest = wrong;
        bench board(c);
        // The bytes are put straight into the flash array. The transfer that follows carries no
        // frame, so it sets the address 0x2000 without changing what is stored there.
        std::copy_n("abc", 3, board.model.nor().begin() + 0x2000);
        board.send("fwd 0 0 2000 \n");
        board.send(bytes{eot});
        // The first number is the length in bytes. The second line also names address 30000 and
        // must give the same digest, because the base comes from the last "fwd" and not from the
        // query.
        for (const char* line : {"hashq 3 0 0 \n", "hashq 3 30000 0 \n"}) {
            auto out = board.send(line);
            ASSERT_EQ(out.size(), 2u) << line;
            EXPECT_EQ(out[0].bytes, b("hashs ")) << line;
            // Text and digest come as two chunks with at least 20 ms between them, so a host that
            // takes the first read for the whole reply fails against this model.
            EXPECT_GE(out[1].delay_ms, out[0].delay_ms + 20) << line;
            ASSERT_EQ(out[1].bytes.size(), 32u);
            int differing = 0;
            for (size_t i = 0; i < 32; ++i)
                differing += out[1].bytes[i] != abc_digest[i];
            // A wrong digest differs in exactly one byte, so a host that compares just part of the
            // 32 bytes could miss it.
            EXPECT_EQ(differing, wrong ? 1 : 0) << line;
        }
    }
}

TEST(BoardNor, EraseByChipAndByRange) {
    board_config c;
    c.nor_size = 0x1000;
    c.erase_delay_ms = 250;
    bench board(c);
    auto& nor = board.model.nor();

    // Erased flash reads 0xFF, so the array is cleared to 0x00 first; otherwise the checks could
    // not tell an erased byte from an untouched one. Start and length are hex: "100 100" covers
    // 0x100 to 0x1FF, and the bytes on either side must keep 0x00.
    std::fill(nor.begin(), nor.end(), 0x00);
    auto out = board.send("seras 100 100 0 0\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, b("OK"));
    EXPECT_EQ(out[0].delay_ms, 250u);
    EXPECT_EQ(nor[0xFF], 0x00);
    EXPECT_EQ(nor[0x100], 0xFF);
    EXPECT_EQ(nor[0x1FF], 0xFF);
    EXPECT_EQ(nor[0x200], 0x00);

    // A length that wrapped below zero on the host reaches the end of the part, no further.
    EXPECT_EQ(joined(board.send("seras 800 ffffff00 0 0\n")), b("OK"));
    EXPECT_EQ(nor[0x7FF], 0x00);
    EXPECT_EQ(nor[0x800], 0xFF);
    EXPECT_EQ(nor[0xFFF], 0xFF);

    std::fill(nor.begin(), nor.end(), 0x00);
    EXPECT_EQ(joined(board.send("ceras 0 0\n")), b("OK"));
    EXPECT_EQ(std::count(nor.begin(), nor.end(), 0xFF), 0x1000);
}

TEST(BoardTransfer, EveryFrameSizeInBothCheckModes) {
    const std::pair<uint8_t, size_t> sizes[] = {{0x01, 128},   {0x02, 1024},  {0xA3, 4096}, {0xA4, 8192},
                                                {0xA0, 16384}, {0xA1, 32768}, {0xA2, 65536}};
    for (bool crc : {true, false}) {
        for (auto [type, area] : sizes) {
            SCOPED_TRACE(std::to_string(type) + (crc ? " crc" : " sum"));
            board_config c;
            // Room for the largest case: two 64 KiB frames from 0x1000 end at 0x21000, and the
            // byte at that address is read as well to show that nothing was written past the data.
            c.nor_size = 0x30000;
            c.checksum_mode = !crc;
            bench board(c);
            // The start byte tells the sender which check to use: 'C' asks for the CRC, NAK for
            // the one-byte sum. The frames built below must match it.
            EXPECT_EQ(joined(board.send("fwd 0 0 1000 \n")), bytes{crc ? uint8_t('C') : nak});
            bytes d1 = pattern(area, 1), d2 = pattern(area, 2);
            EXPECT_EQ(joined(board.send(frame(type, area, 1, d1, crc))), bytes{ack});
            EXPECT_EQ(joined(board.send(frame(type, area, 2, d2, crc))), bytes{ack});
            EXPECT_EQ(joined(board.send(eot4)), (bytes{ack, 'O', 'K'}));
            const auto& nor = board.model.nor();
            EXPECT_TRUE(std::equal(d1.begin(), d1.end(), nor.begin() + 0x1000));
            EXPECT_TRUE(std::equal(d2.begin(), d2.end(), nor.begin() + 0x1000 + static_cast<long>(area)));
            EXPECT_EQ(nor[0xFFF], 0xFF);
            EXPECT_EQ(nor[0x1000 + 2 * area], 0xFF);
            EXPECT_EQ(board.last_log(),
                      "xfer frames=2 bytes=" + std::to_string(2 * area) + (crc ? " crc" : " sum") + " eot4");
        }
    }
}

TEST(BoardTransfer, FrameArrivingInPiecesAndBlockNumberWrap) {
    board_config c;
    c.nor_size = 300 * 128;
    bench board(c);
    board.send("fwd 0 0 0 \n");
    bytes all;
    // Block numbers are one byte, so frame 256 carries number 0 and frame 257 number 1 again.
    // Going on to 258 proves that the receiver counts through the wrap and does not take frame 257
    // for a repeat of frame 1.
    for (int i = 1; i <= 258; ++i) {
        bytes d = pattern(128, static_cast<unsigned>(i));
        all.insert(all.end(), d.begin(), d.end());
        bytes f = frame128(static_cast<uint8_t>(i), d);
        // The pseudo-terminal hands a frame over in several reads.
        bytes r = joined(board.send(bytes(f.begin(), f.begin() + 50)));
        EXPECT_TRUE(r.empty());
        r = joined(board.send(bytes(f.begin() + 50, f.end())));
        ASSERT_EQ(r, bytes{ack}) << "frame " << i;
    }
    board.send(eot4);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), board.model.nor().begin()));
    EXPECT_EQ(board.last_log(), "xfer frames=258 bytes=33024 crc eot4");
}

TEST(BoardTransfer, BadAndRepeatedFrames) {
    struct case_ {
        const char* name;
        std::function<void(bytes&)> spoil;
    };
    const case_ cases[] = {
        {"check value", [](bytes& f) { f.back() ^= 1; }},
        {"data byte", [](bytes& f) { f[10] ^= 0x80; }},
        {"complement", [](bytes& f) { f[2] ^= 1; }},
        {"block number ahead", [](bytes& f) { f[1] = 3, f[2] = 0xFC; }},
        {"not a frame", [](bytes& f) { f[0] = 'x'; }},
    };
    bytes d1 = pattern(128, 1), d2 = pattern(128, 2);
    for (const auto& c : cases) {
        bench board;
        board.send("fwd 0 0 0 \n");
        bytes bad = frame128(1, d1);
        c.spoil(bad);
        // One spoiled frame draws a single NAK, even when its first byte is no frame type and the
        // 132 bytes after it could each be misread. The good frame sent next must be accepted,
        // which shows that the expected block number did not move.
        EXPECT_EQ(joined(board.send(bad)), bytes{nak}) << c.name;
        EXPECT_EQ(joined(board.send(frame128(1, d1))), bytes{ack}) << c.name;
        board.send(eot4);
        EXPECT_EQ(board.last_log(), "xfer frames=1 bytes=128 crc eot4") << c.name;
    }

    // The host resends a frame whose ACK it missed: acknowledged, stored once.
    bench board;
    board.send("fwd 0 0 0 \n");
    EXPECT_EQ(joined(board.send(frame128(1, d1))), bytes{ack});
    // The repeat needs an ACK, or the host would go on resending. It must not be stored again, or
    // frame 2 would land at 256 instead of 128 and the byte count would be 384.
    EXPECT_EQ(joined(board.send(frame128(1, d1))), bytes{ack});
    EXPECT_EQ(joined(board.send(frame128(2, d2))), bytes{ack});
    board.send(eot4);
    EXPECT_EQ(board.last_log(), "xfer frames=2 bytes=256 crc eot4");
    EXPECT_TRUE(std::equal(d2.begin(), d2.end(), board.model.nor().begin() + 128));
}

TEST(BoardTransfer, TheTwoEnds) {
    // One thing that happens at time at, in virtual milliseconds. The receiver cannot tell the two
    // ends apart from the EOT alone: three zeros make it the four-byte end, while quiet or another
    // byte makes it the lone one, which gets an ACK but no "OK".
    struct step {
        uint64_t at;
        bytes data; // empty: the idle timer
    };
    struct case_ {
        const char* name;
        std::vector<step> steps;
        bytes reply;
        const char* end;
    };
    const case_ cases[] = {
        {"four-byte end", {{0, eot4}}, {ack, 'O', 'K'}, "eot4"},
        {"four-byte end in pieces", {{0, {eot}}, {5, {0}}, {8, {0, 0}}}, {ack, 'O', 'K'}, "eot4"},
        {"lone EOT, then quiet", {{0, {eot}}, {60, {}}}, {ack}, "eot1"},
        {"lone EOT and a command in one chunk", {{0, b("\x04ping\n")}}, {ack, 'p', 'i', 'n', 'g'}, "eot1"},
        {"lone EOT, then a command", {{0, {eot}}, {1, b("ping\n")}}, {ack, 'p', 'i', 'n', 'g'}, "eot1"},
        {"lone EOT sent twice",
         {{0, {eot}}, {1, {eot}}, {2, b("ping\n")}},
         {ack, 'p', 'i', 'n', 'g'},
         "eot1"},
    };
    for (const auto& c : cases) {
        bench board;
        board.send("fwd 0 0 0 \n");
        bytes reply;
        for (const auto& s : c.steps) {
            board.now = s.at;
            bytes r = joined(s.data.empty() ? board.idle_at(s.at) : board.send(s.data));
            reply.insert(reply.end(), r.begin(), r.end());
        }
        EXPECT_EQ(reply, c.reply) << c.name;
        bool logged = false;
        // The whole log is searched because the end of the transfer need not be the last line: in
        // the cases with a ping, the command is logged too.
        for (const auto& line : board.model.log())
            logged |= line == std::string("xfer frames=0 bytes=0 crc ") + c.end;
        EXPECT_TRUE(logged) << c.name;
    }
}

TEST(BoardTransfer, StartByteRepeatsUntilAFrameOrGivingUp) {
    bench board;
    EXPECT_EQ(joined(board.send("fwd 0 0 0 \n")), bytes{'C'});
    // The timer is an absolute time, not a delay. An idle call before it is due, as at 1500, must
    // produce nothing.
    EXPECT_EQ(board.model.next_timer_ms(), 1000u);
    EXPECT_EQ(joined(board.idle_at(1000)), bytes{'C'});
    EXPECT_TRUE(board.idle_at(1500).empty());
    EXPECT_EQ(joined(board.idle_at(2000)), bytes{'C'});
    board.now = 2100;
    // The first good frame ends the repeats. A further 'C' would reach the host in the middle of
    // the transfer.
    board.send(frame128(1, pattern(128, 1)));
    EXPECT_TRUE(board.idle_at(3100).empty());
    EXPECT_TRUE(board.idle_at(4100).empty());

    bench idle_host;
    idle_host.send("fwd 0 0 0 \n");
    int starts = 1;
    // Jumps from deadline to deadline until the model has none left. The limit of 60000 ends the
    // loop if the receiver does not give up, so the test then fails instead of hanging.
    while (idle_host.model.next_timer_ms() != UINT64_MAX && idle_host.now < 60000)
        starts += static_cast<int>(joined(idle_host.idle_at(idle_host.model.next_timer_ms())).size());
    EXPECT_EQ(idle_host.now, 20000u);
    // The start bytes go out at 0, 1000 and so on up to 19000, which makes 20 with the one counted
    // before the loop. The deadline at 20000 brings the time-out and no byte, and the console
    // takes commands again afterwards.
    EXPECT_EQ(starts, 20);
    EXPECT_EQ(idle_host.last_log(), "xfer frames=0 bytes=0 crc timeout");
    EXPECT_EQ(joined(idle_host.send("ping\n")), b("ping"));
}

TEST(BoardTransfer, Faults) {
    struct case_ {
        const char* name;
        std::function<void(board_config&)> setup;
        std::string
            steps; // f: next frame, r: the same frame again, e: four-byte end, p: "ping\n", n: new transfer
        bytes reply;
        const char* last_log;
    };
    // Fault numbers count frames as received, repeats included, and run on across transfers. With
    // 3 refused in "ffenfre", the first transfer takes receptions 1 and 2, so the first frame of
    // the second transfer is refused and its repeat, reception 4, is accepted.
    const case_ cases[] = {
        {"one frame refused once",
         [](board_config& c) { c.nak_frames = {2}; },
         "ffrfe",
         {ack, nak, ack, ack, ack, 'O', 'K'},
         "xfer frames=3 bytes=384 crc eot4"},
        {"receptions counted over the run",
         [](board_config& c) { c.nak_frames = {3}; },
         "ffenfre",
         {ack, ack, ack, 'O', 'K', 'C', nak, ack, ack, 'O', 'K'},
         "xfer frames=1 bytes=128 crc eot4"},
        {"cancel",
         [](board_config& c) { c.cancel_at_frame = 2; },
         "ffp",
         {ack, can, can, 'p', 'i', 'n', 'g'},
         "cmd ping\\n"},
        {"silent after a frame",
         [](board_config& c) { c.silent_after_frame = 2; },
         "ffrep",
         {ack},
         "cmd ping\\n"},
        {"no OK after the end",
         [](board_config& c) { c.no_transfer_ok = true; },
         "fe",
         {ack, ack},
         "xfer frames=1 bytes=128 crc eot4"},
    };
    for (const auto& c : cases) {
        board_config config;
        c.setup(config);
        bench board(config);
        board.send("fwd 0 0 0 \n");
        bytes reply;
        int block = 0;
        for (char s : c.steps) {
            bytes r;
            if (s == 'f' || s == 'r') {
                // A new frame advances the block number and a repeat keeps it, so "r" rebuilds the
                // same bytes from the same number and seed. A new transfer sets it back to 0
                // because numbering restarts at 1.
                block += s == 'f';
                r = joined(board.send(frame128(static_cast<uint8_t>(block), pattern(128, block))));
            } else if (s == 'e') {
                r = joined(board.send(eot4));
            } else if (s == 'p') {
                r = joined(board.send("ping\n"));
            } else {
                block = 0;
                r = joined(board.send("fwd 0 0 0 \n"));
            }
            reply.insert(reply.end(), r.begin(), r.end());
        }
        EXPECT_EQ(reply, c.reply) << c.name;
        EXPECT_EQ(board.last_log(), c.last_log) << c.name;
    }
}

TEST(BoardK7, WakeUpPaths) {
    bench board;
    EXPECT_EQ(joined(board.send("k7dlmode")), b("\r\nk7ready"));

    board_config c;
    c.k7_hash_prompt = true;
    bench shell(c);
    // In this mode the first "k7dlmode" falls on a shell prompt. The host must fetch the prompt
    // with a line end, send "ATXX" and then repeat the word; the log at the end pins that order.
    EXPECT_TRUE(shell.send("k7dlmode").empty());
    bytes prompt = joined(shell.send("\r\n"));
    EXPECT_NE(std::find(prompt.begin(), prompt.end(), '#'), prompt.end());
    EXPECT_TRUE(shell.send("ATXX\r").empty());
    EXPECT_EQ(joined(shell.send("k7dlmode")), b("\r\nk7ready"));
    std::vector<std::string> expected = {"cmd k7dlmode", "cmd \\r\\n", "cmd ATXX\\r", "cmd k7dlmode"};
    EXPECT_EQ(shell.model.log(), expected);
}

TEST(BoardK7, TransferLineStartsAtTheNewRate) {
    board_config c;
    c.nor_size = 0x10000;
    bench board(c);
    // Written whole and then followed by "\r\n" half a second later.
    EXPECT_TRUE(board.send("fwd 16 15 1500000 0 0 0 0 3000").empty());
    board.now = 500;
    bytes text = joined(board.send("\r\n"));
    EXPECT_NE(std::find(text.begin(), text.end(), '#'), text.end());
    EXPECT_TRUE(board.model.wants_line_rate());
    board.now = 600;
    auto out = board.rate(1500000);
    EXPECT_EQ(joined(out), bytes{'C'});
    bytes d = pattern(1024, 3);
    EXPECT_EQ(joined(board.send(frame1k(1, d))), bytes{ack});
    EXPECT_EQ(joined(board.send(eot4)), (bytes{ack, 'O', 'K'}));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), board.model.nor().begin() + 0x3000));
    std::vector<std::string> expected = {"cmd fwd 16 15 1500000 0 0 0 0 3000", "cmd \\r\\n", "rate 1500000",
                                         "xfer frames=1 bytes=1024 crc eot4"};
    EXPECT_EQ(board.model.log(), expected);

    // The second segment: the line arrives in pieces and ends by a quiet gap; the host is already at
    // the rate, so the start byte follows the prompt once the host has read the prompt.
    board.now = 1000;
    board.send("fwd 16 15 150");
    board.now = 1001;
    EXPECT_TRUE(board.send("0000 0 0 0 0 8000").empty());
    // The quiet gap is 30 ms and runs from the last piece, 1001 + 30 = 1031, not from the first
    // one at 1000. Joined, the pieces spell the rate 1500000.
    EXPECT_EQ(board.model.next_timer_ms(), 1031u);
    text = joined(board.idle_at(1031));
    EXPECT_FALSE(text.empty());
    // The '#' must not come with the text that closes the quiet gap. It belongs to the answer to
    // the "\r\n" sent afterwards.
    EXPECT_EQ(std::find(text.begin(), text.end(), '#'), text.end());
    board.now = 1500;
    out = board.send("\r\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].bytes, bytes{'C'});
    EXPECT_GT(out[1].delay_ms, 100u);
    board.send(frame1k(1, d));
    board.send(eot4);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), board.model.nor().begin() + 0x8000));
}

// Reads what the model stores, past the console and so past the read faults that "snr" shows.
// Passing 2052 for n gives the part that travels on the wire: 2048 data bytes and the first 4
// spare bytes.
bytes nand_page(const board_model& m, uint32_t page, size_t n = page_bytes) {
    bytes p(n);
    m.nand_read(uint64_t(page) * page_bytes, p.data(), n);
    return p;
}

// Sends data by 1 KiB frames after "sfwd" at address; the reply to the end.
bytes nand_write(bench& board, uint64_t address, const bytes& data) {
    char line[64];
    std::snprintf(line, sizeof line, "sfwd 0 0 0x%llx\n", static_cast<unsigned long long>(address));
    board.send(line);
    // The command carries no length, so the board has to judge by what arrives. A block makes 132
    // full frames; a page of 2052 bytes makes three, the last holding 4 bytes and filler, which is
    // 3072 bytes received.
    for (size_t at = 0, block = 1; at < data.size(); at += 1024, ++block) {
        bytes part(data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(std::min(at + 1024, data.size())));
        EXPECT_EQ(joined(board.send(frame1k(static_cast<uint8_t>(block), part))), bytes{ack});
    }
    bytes r = joined(board.send(eot4));
    // Drops the ACK of the end and leaves the verdict, "OK" or "NG". The reply must hold at least
    // that one byte.
    return bytes(r.begin() + 1, r.end());
}

TEST(BoardNand, BlockAndPageWritesReadsAndErase) {
    bench board(nand_board());
    bytes block = pattern(block_bytes, 5);
    EXPECT_EQ(nand_write(board, 5ull * block_bytes, block), b("OK"));
    bytes got(block_bytes);
    board.model.nand_read(5ull * block_bytes, got.data(), got.size());
    EXPECT_EQ(got, block);
    // The last page before the block and the first one after it must still be erased, so that a
    // wrong base or length is noticed at either end.
    EXPECT_EQ(nand_page(board.model, 5 * 64 - 1), bytes(page_bytes, 0xFF));
    EXPECT_EQ(nand_page(board.model, 6 * 64), bytes(page_bytes, 0xFF));
    EXPECT_EQ(board.last_log(), "xfer frames=132 bytes=135168 crc eot4");

    // A page goes over what the page held, without AND-ing, and leaves spare bytes 4-63 alone.
    const uint32_t page = 7 * 64 + 3;
    bytes zeros(page_bytes, 0x00);
    // Starts the page from 0x00, the state in which AND-ing would show: the sixteen 0xFF bytes
    // sent below would then read back as 0x00. The 60 bytes from 2052 on are not sent and must
    // keep their zeros.
    board.model.nand_write_raw(uint64_t(page) * page_bytes, zeros.data(), zeros.size());
    bytes sent = pattern(2052, 9);
    std::fill(sent.begin(), sent.begin() + 16, 0xFF);
    EXPECT_EQ(nand_write(board, uint64_t(page) * page_bytes, sent), b("OK"));
    bytes stored = nand_page(board.model, page);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), stored.begin()));
    EXPECT_EQ(bytes(stored.begin() + 2052, stored.end()), bytes(60, 0x00));
    EXPECT_EQ(nand_page(board.model, page + 1), bytes(page_bytes, 0xFF));

    EXPECT_EQ(joined(board.send("snr 0x1c3 0 2052 0\n")), sent);

    // Neither a block nor a page: refused, nothing written.
    EXPECT_EQ(nand_write(board, 9ull * block_bytes, pattern(1024, 1)), b("NG"));
    EXPECT_EQ(nand_page(board.model, 9 * 64), bytes(page_bytes, 0xFF));

    EXPECT_EQ(joined(board.send("sne 0xa5000 0x21000\n")), b("OK")); // block 5
    board.model.nand_read(5ull * block_bytes, got.data(), got.size());
    EXPECT_EQ(got, bytes(block_bytes, 0xFF));
}

TEST(BoardNand, BadBlocks) {
    struct case_ {
        bad_block_kind kind;
        bool write_sticks;
        int changed_byte; // the byte of a page read that comes back changed, or -1
        const char* erase_reply;
        bool erase_clears;
    };
    // The kinds differ in where they can be noticed. Each of them answers the write with "OK", so
    // a lost write or a changed byte is found by reading back, and two of the kinds refuse the
    // erase as well.
    const case_ cases[] = {
        {bad_block_kind::stuck, false, -1, "OK", true},
        {bad_block_kind::corrupt, true, 0, "OK", true},
        {bad_block_kind::noerase, true, -1, "NG", false},
        {bad_block_kind::frozen, false, -1, "NG", false},
        {bad_block_kind::corrupt_spare, true, 2051, "OK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        board_config config = nand_board();
        config.bad_blocks[30] = c.kind;
        bench board(config);
        // Page 1920 is the 0x780 in the read command, and block 30 starts at 30 x 135168 =
        // 0x3de000, the address in the erase.
        const uint32_t page = 30 * 64;
        // What the block held before: a block that keeps no write keeps this.
        bytes old = pattern(page_bytes, 9);
        board.model.nand_write_raw(uint64_t(page) * page_bytes, old.data(), old.size());
        bytes sent = pattern(2052, 4);
        EXPECT_EQ(nand_write(board, uint64_t(page) * page_bytes, sent), b("OK"));
        bytes stored = nand_page(board.model, page, 2052);
        EXPECT_EQ(stored, c.write_sticks ? sent : bytes(old.begin(), old.begin() + 2052));

        bytes read = joined(board.send("snr 0x780 0 2052 0\n"));
        // The length is asserted before the loop compares byte by byte. The read must differ from
        // the stored page at changed_byte and nowhere else; with -1 no index matches, so the whole
        // page must agree.
        ASSERT_EQ(read.size(), 2052u);
        for (size_t i = 0; i < read.size(); ++i)
            ASSERT_EQ(read[i] != stored[i], static_cast<int>(i) == c.changed_byte) << i;

        EXPECT_EQ(joined(board.send("sne 0x3de000 0x21000\n")), b(c.erase_reply));
        EXPECT_EQ(nand_page(board.model, page, 2052), c.erase_clears ? bytes(2052, 0xFF) : stored);
        // The block next to it is an ordinary one.
        EXPECT_EQ(nand_write(board, 31ull * 64 * page_bytes, sent), b("OK"));
        EXPECT_EQ(nand_page(board.model, 31 * 64, 2052), sent);
    }
}

TEST(BoardLoader, UbootTakesTheLoaderAndOpensTheNandCommands) {
    bench board;
    EXPECT_TRUE(board.send("snb 0x10\n").empty());
    EXPECT_EQ(joined(board.send("uboot \n")), bytes{'C'});
    // 1500 bytes need two frames, 1024 and 476. The loader is kept with its filler, hence the 2048
    // bytes expected below, of which the first 1500 are compared.
    bytes loader = pattern(1500, 8);
    board.send(frame1k(1, bytes(loader.begin(), loader.begin() + 1024)));
    board.send(frame1k(2, bytes(loader.begin() + 1024, loader.end())));
    EXPECT_EQ(joined(board.send(eot4)), (bytes{ack, 'O', 'K'}));
    ASSERT_EQ(board.model.loader().size(), 2048u);
    EXPECT_TRUE(std::equal(loader.begin(), loader.end(), board.model.loader().begin()));
    EXPECT_EQ(board.last_log(), "mode flash-loader");
    board.send("disc\n");
    EXPECT_EQ(joined(board.send("ping\n")), b("ping"));
    EXPECT_EQ(joined(board.send("snb 0x10\n")), (bytes{0xC2, 0xDA, 0x90}));
    // The NOR stayed as it was.
    EXPECT_EQ(board.model.nor()[0], 0xFF);
}

TEST(BoardDumps, WholeDevicesAtTheirOffsets) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("boardsim-dump-" + std::to_string(getpid()));
    fs::create_directories(dir);
    board_config c;
    c.nor_size = 0x4000;
    bench board(c);
    board.model.nor()[0x3FFF] = 0x12;
    bytes page = pattern(page_bytes, 3);
    // The last of the 65536 pages, so the dump must reach its full size of 65536 x 2112 =
    // 138412032 bytes with this page at the very end.
    board.model.nand_write_raw(65535ull * page_bytes, page.data(), page.size());

    ASSERT_TRUE(board.model.write_nor_dump((dir / "nor.bin").string()));
    ASSERT_TRUE(board.model.write_nand_dump((dir / "nand.bin").string()));
    EXPECT_EQ(fs::file_size(dir / "nor.bin"), 0x4000u);
    EXPECT_EQ(fs::file_size(dir / "nand.bin"), 138412032u);
    FILE* f = std::fopen((dir / "nand.bin").string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte more than a page, so that the read begins with the last byte of the page before.
    // That byte must be 0xFF, which catches a page written one byte too early.
    bytes tail(page_bytes + 1);
    std::fseek(f, -static_cast<long>(tail.size()), SEEK_END);
    ASSERT_EQ(std::fread(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
    EXPECT_EQ(tail[0], 0xFF);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), tail.begin() + 1));
    EXPECT_FALSE(board.model.write_nor_dump((dir / "missing" / "nor.bin").string()));
    fs::remove_all(dir);
}

} // namespace

/*
 * Drives the host's console commands, from the handshake and transfer commands to erase and
 * disconnect, against a fake port and checks the bytes written, the line rates, the printed text
 * and the virtual times. A simulated board answers by default, and tests change its behaviour
 * through flags, scripted replies or wrappers around the port's callbacks. Tests with several
 * cases call SetUp again before each, so that options, board flags and the event log start afresh.
 * Flags and wrappers therefore have to be set after SetUp and before the command under test.
 */
#include "mini_board.h"

namespace {

class console : public wire_fixture {
  protected:
    mini_board board;
    // The base set-up runs first because the board is attached to its port. Assigning a new
    // mini_board clears flags such as confirm_ucfg or k7 that an earlier case changed.
    void SetUp() override {
        wire_fixture::SetUp();
        download_options.baud_rate = 921600;
        board = mini_board{};
        board.attach(port);
    }
    // Checks the handshake's result itself and returns what was printed, so a caller can demand
    // silence by comparing with an empty string.
    std::string run_handshake(int expected) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(enter_download_mode(port), expected);
        return testing::internal::GetCapturedStdout();
    }
    // Lists the rates in the order they were set, which shows both the starting rate and any later
    // switch.
    std::vector<int32_t> line_rates() {
        std::vector<int32_t> out;
        for (const auto& e : fake_platform::events_of("line"))
            out.push_back(int32_t(e.a));
        return out;
    }
};

TEST_F(console, ping_path_switches_both_sides_silently) {
    EXPECT_EQ(run_handshake(0), "");
    EXPECT_EQ(written_text(), (std::vector<std::string>{"ping\n", "ucfg 921600 0 0\n"}));
    EXPECT_EQ(line_rates(), (std::vector<int32_t>{115200, 921600}));
    // The host switches 100 ms after "ucfg", before it waits for the "OK".
    auto ucfg_at = fake_platform::events_of("write").at(1).at_ms;
    EXPECT_EQ(fake_platform::events_of("line").at(1).at_ms, ucfg_at + 100);
}

TEST_F(console, ping_retry_and_its_failures) {
    struct ping_case {
        // One entry is used up per ping, and an empty entry means that the board stays silent for
        // that ping.
        std::vector<std::string> replies;
        int result;
        std::string printed;
    } cases[] = {
        {{"", "ping"}, 0, "ping fail \n\r"},
        {{"pin", "ping"}, 0, "ping fail pin\n\r"},
        {{"", ""}, -1, "ping fail \n\rping retry fail \n\r"},
        {{"PING", "pong"}, -1, "ping fail PING\n\rping retry fail pong\n\r"},
    };
    for (const auto& c : cases) {
        SetUp();
        // The board's own echo is turned off, so the scripted entries are the only answers to a
        // ping.
        board.echo_ping = false;
        auto replies = std::make_shared<std::vector<std::string>>(c.replies);
        // The board's handler is copied before it is replaced; the wrapper passes every write on
        // to it, so "ucfg" is still confirmed and the good cases can finish with 0.
        auto inner = port->on_write;
        port->on_write = [replies, inner](fake_port& p, const uint8_t* b, uint32_t n) {
            // The length is compared first, so memcmp never reads beyond a shorter write.
            if (n == 5 && std::memcmp(b, "ping\n", 5) == 0 && !replies->empty()) {
                if (!replies->front().empty())
                    p.reply(replies->front(), 3);
                replies->erase(replies->begin());
            }
            inner(p, b, n);
        };
        EXPECT_EQ(run_handshake(c.result), c.printed);
        size_t pings = 0;
        for (const auto& w : written_text())
            pings += w == "ping\n";
        // The first reply is wrong in each case, so two pings show that the host retries once and
        // then stops.
        EXPECT_EQ(pings, 2u);
    }
}

TEST_F(console, ucfg_must_be_confirmed_at_the_new_rate) {
    board.confirm_ucfg = false;
    EXPECT_EQ(run_handshake(-1), "ucfg fail\n\r");

    // An "OK" at the old rate, before the host has switched, is purged by the re-initialisation.
    SetUp();
    board.confirm_ucfg = false;
    auto inner = port->on_write;
    port->on_write = [inner](fake_port& p, const uint8_t* b, uint32_t n) {
        inner(p, b, n);
        // This "OK" arrives 1 ms after "ucfg", well inside the 100 ms the host waits before it
        // changes its rate.
        if (n > 4 && std::memcmp(b, "ucfg", 4) == 0)
            p.reply("OK", 1);
    };
    EXPECT_EQ(run_handshake(-1), "ucfg fail\n\r");

    // The host's own switch garbles a byte on the line; the re-initialisation after the switch throws
    // it away, so the "OK" that follows at the new rate is read clean.
    SetUp();
    auto confirm = port->on_line_rate;
    port->on_line_rate = [confirm](fake_port& p, int32_t baud) {
        // The first setting of 115200 is left alone, so only the switch to the new rate produces
        // the stray byte, and it is queued before the board's own confirmation.
        if (baud != 115200)
            p.reply(std::string(1, '\xf0'), 0);
        confirm(p, baud);
    };
    EXPECT_EQ(run_handshake(0), "");

    SetUp();
    // Setting up the port fails here, so the handshake must stop before it writes a ping.
    port->fail_event_mask = true;
    EXPECT_EQ(run_handshake(-1), "Event Set Error\n\r");
    EXPECT_TRUE(written().empty());
}

TEST_F(console, ok_reply_is_exactly_two_capital_letters) {
    const std::pair<std::string, int> cases[] = {{"OK", 0}, {"ok", -1}, {"KO", -1},
                                                 {"O", -1}, {"", -1},   {"Ok", -1}};
    for (const auto& [reply, result] : cases) {
        SetUp();
        if (!reply.empty())
            port->reply(reply, 50);
        EXPECT_EQ(wait_ok_reply(), result) << reply;
    }
    // Bytes left from an earlier read never complete a later reply.
    SetUp();
    port->reply("O", 0);
    uint8_t b;
    // This read takes the "O" away, so the "K" that follows is a one-byte reply and must fail.
    uart_read(port, &b, 1, 1000);
    port->reply("K", 10);
    EXPECT_EQ(wait_ok_reply(), -1);
}

TEST_F(console, k7_wake_paths) {
    const std::string prompt = download_prompt;
    struct wake_case {
        std::vector<std::string> replies; // to the keyword, "\r\n", the second keyword
        int result;
        std::string printed;
        size_t writes;
    } cases[] = {
        {{prompt + "\r\n"}, 0, "download mode ok\n\r", 1},
        {{"\r\n" + prompt}, 0, "download mode ok\n\r", 1},
        {{"ab" + prompt}, 0, "download mode ok\n\r", 1},
        {{"abc" + prompt}, -1, "download mode fail\n\r", 2}, // the prompt does not fit the 9 bytes
        {{"", "login: "}, -1, "download mode fail\n\r", 2},
        {{"", "\r\nroot@cam:~# "}, 0, "download mode ok\n\r", 4},
        {{"", "# ", "", "\n" + prompt}, 0, "download mode ok\n\r", 4},
        {{"", "# ", "", "nothing"}, -1, "download mode fail\n\r", 4},
    };
    for (const auto& c : cases) {
        SetUp();
        // This value selects the keyword handshake in place of ping and "ucfg".
        download_options.sw_download_chip = 1;
        std::vector<std::string> replies = c.replies;
        // Rows with two replies are completed with silence for the third write and the prompt for
        // the fourth. The "login: " row gets them too but never uses them, as it stops after two
        // writes.
        if (replies.size() == 2)
            replies.insert(replies.end(), {"", prompt});
        script_replies(port, replies, "", 2);
        EXPECT_EQ(run_handshake(c.result), c.printed);
        auto w = written_text();
        // The count is asserted first because the checks below index the writes directly.
        ASSERT_EQ(w.size(), c.writes);
        EXPECT_EQ(w[0], wake_keyword);
        if (c.writes >= 2) {
            EXPECT_EQ(w[1], "\r\n");
        }
        if (c.writes == 4) {
            EXPECT_EQ(w[2], "ATXX\r");
            EXPECT_EQ(w[3], wake_keyword);
            auto sleeps = fake_platform::events_of("sleep");
            EXPECT_EQ(sleeps.back().a, 1000u);
        }
        // This handshake stays at 115200; the switch to the faster rate comes with the transfer
        // command.
        EXPECT_EQ(line_rates(), std::vector<int32_t>{115200});
    }
}

TEST_F(console, transfer_command_lines) {
    // The index is written as a signed decimal and the address in hex without a prefix, so -1
    // stays "-1" while 0xffffffff becomes "ffffffff".
    send_fwd_command(port, 3, 0x1a0000);
    send_fwd16k_command(port, -1, 0xffffffff);
    download_options.sw_download_chip = 2;
    send_fwd_command(port, 0, 0);
    EXPECT_EQ(written_text(),
              (std::vector<std::string>{"fwd 0 3 1a0000 \n", "fwd16k 0 -1 ffffffff \n", "fwd 0 0 0 \n"}));

    SetUp();
    download_options.sw_download_chip = 1;
    download_options.baud_rate = 1500000;
    board.k7 = true;
    EXPECT_EQ(send_fwd_command(port, 2, 0x20000), 0);
    // This form carries the baud rate within the command, and the line end goes out as a write of
    // its own.
    EXPECT_EQ(written_text(), (std::vector<std::string>{"fwd 16 15 1500000 0 0 2 0 20000", "\r\n"}));
    auto reads = fake_platform::events_of("read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].a, 127u);
    EXPECT_EQ(reads[0].text(), "fwd ack\r\n");
    EXPECT_EQ(fake_platform::events_of("sleep").back().a, 500u);
    EXPECT_EQ(line_rates(), std::vector<int32_t>{1500000});
    // The rate changes without a purge, unlike the re-initialisation during the handshake.
    EXPECT_TRUE(fake_platform::events_of("purge").empty());

    SetUp();
    download_options.sw_download_chip = 1;
    board.k7 = true;
    port->fail_set_line = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_fwd_command(port, 2, 0x20000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set Comm Error\n\r");
}

TEST_F(console, erase_lines_and_their_timeout) {
    struct erase_case {
        // The line carries a start and a length, both in hex and without the 0x8000000 base.
        // 0x8000100 to 0x8000200 gives "100 100", and 0x10000 to 0x7ffffff gives length 7feffff. A
        // timeout of 0 selects the default of 120000 ms.
        int32_t mode, start, end, timeout;
        std::string line, printed;
    } const cases[] = {
        {0, 0, 0, 0, "ceras 0 2\n", ""},
        {1, 0x8000100, 0x8000200, 0, "seras 100 100 0 2\n", "sector erase from 100 to 200\n\r"},
        {7, 0x10000, 0x7ffffff, 5000, "seras 10000 7feffff 0 2\n", "sector erase from 10000 to 7ffffff\n\r"},
    };
    for (const auto& c : cases) {
        SetUp();
        download_options.erase_timeout_ms = c.timeout;
        script_replies(port, {"OK"}, "", 3000);
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash_erase(port, c.mode, c.start, c.end, 2), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(written_text(), std::vector<std::string>{c.line});
        EXPECT_EQ(fake_platform::events_of("read").at(0).b, c.timeout ? uint32_t(c.timeout) : 120000u);
    }

    // A silent board: the whole -T time-out, then the failure line.
    for (int32_t mode : {0, 1}) {
        SetUp();
        download_options.erase_timeout_ms = 500;
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash_erase(port, mode, 0x1000, 0x2000, 0), -1);
        std::string out = testing::internal::GetCapturedStdout();
        // The failure line is 16 characters long and is the same for both modes. Only the tail is
        // compared because a sector erase prints its range first.
        EXPECT_EQ(out.substr(out.size() - 16), "ceras cmd fail\n\r");
        EXPECT_EQ(fake_platform::now_ms(), 500u);
    }
}

TEST_F(console, sector_erase_that_would_wrap_its_length_is_refused_unsent) {
    // The base is removed before the comparison, so the last pair becomes 100 to 100 and is
    // refused as empty, although its raw end is far above its start.
    const std::pair<int32_t, int32_t> ranges[] = {{0x200, 0x100}, {0x300, 0x300}, {0x100, 0x8000100}};
    const char* printed[] = {"sector erase end 100 is not above start 200\n\r",
                             "sector erase end 300 is not above start 300\n\r",
                             "sector erase end 100 is not above start 100\n\r"};
    for (int i = 0; i < 3; ++i) {
        SetUp();
        testing::internal::CaptureStdout();
        EXPECT_EQ(flash_erase(port, 1, ranges[i].first, ranges[i].second, 0), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), printed[i]);
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(console, disconnect_lines) {
    send_disconnect(port);
    EXPECT_EQ(written_text(), std::vector<std::string>{"disc\n"});
    EXPECT_TRUE(fake_platform::events_of("line").empty());

    SetUp();
    download_options.sw_download_chip = 1;
    // The port is put at the transfer rate first, so the check for 115200 below proves that the
    // disconnect sets the rate back.
    port->set_line(1500000);
    send_disconnect(port);
    EXPECT_EQ(written_text(), std::vector<std::string>{"WDTRST\r\n"});
    EXPECT_EQ(port->baud, 115200);
    EXPECT_EQ(fake_platform::events_of("purge").size(), 2u);
}

} // namespace

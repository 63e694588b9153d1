// DTR/RTS sequences, step by step in virtual time: the order of line operations, purges, reads and
// pauses is all the board ever sees of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_platform.h"
#include "options.h"
#include "reset_lines.h"
#include "trace.h"

namespace {

// The first sequence up to and including its final SETDTR.
void first_sequence_lines(expected_trace& e) {
    // The pauses add up to 50 + 10 + 50 + 10 + 50 + 10 = 180 ms, so the final SETDTR, and the read
    // that follows it, fall at 180 when the sequence starts at 0. The tests below build their read
    // times on this sum.
    e.line("CLRRTS").sleep(50).line("SETDTR").sleep(10).line("CLRRTS").sleep(50).purges();
    e.line("CLRDTR").sleep(10).line("SETRTS").sleep(50).line("CLRRTS").sleep(10).line("SETDTR");
}

// read_ends_at is an absolute virtual time, not a duration. The read starts 100 ms after the
// sequence does, and another 100 ms of pauses follow it.
void second_sequence(expected_trace& e, uint64_t read_ends_at) {
    e.line("CLRDTR").line("SETRTS").sleep(50).line("SETDTR").line("CLRRTS").sleep(50);
    e.read(1024, 2000, read_ends_at).sleep(50).purges().sleep(50);
}

// The board prints its boot text 20 ms after the first sequence releases it (the second SETDTR).
fake_port* board_printing(std::string boot_text) {
    fake_port* port = fake_platform::queue_port();
    // The counter is shared through a pointer because the callback is stored in a std::function,
    // whose copies would otherwise each count for themselves. It also has to outlive this
    // function.
    auto set_dtr_count = std::make_shared<int>(0);
    port->on_escape = [boot_text, set_dtr_count](fake_port& p, line_op op) {
        // The first SETDTR comes early in the sequence and only the second one releases the board.
        // With an empty text the count still advances but nothing is sent, which gives a silent
        // board.
        if (op == line_op::set_dtr && ++*set_dtr_count == 2 && !boot_text.empty())
            p.reply(boot_text, 20);
    };
    return port;
}

class reset_lines_test : public testing::Test {
  protected:
    void SetUp() override { fake_platform::reset(); }
    serial_device* open(fake_port* queued) {
        open_result result;
        serial_device* port = platform_open_serial("COM3", &result);
        // Confirms that the device opened is the queued one, so the reactions set on it apply to
        // the port under test.
        EXPECT_EQ(port, queued);
        return port;
    }
};

TEST_F(reset_lines_test, known_boot_text_ends_after_first_sequence) {
    serial_device* port = open(board_printing("ROM boot\r\nDownload Image\r\n"));
    EXPECT_EQ(reset_into_download_mode(port), 0);

    expected_trace e;
    first_sequence_lines(e);
    // The text arrives at 180 + 20 = 200, and the read ends after a further 100 ms of silence, at
    // 300, well short of its 2000 ms limit. Known text means that no second sequence follows.
    e.read(1024, 2000, 180 + 20 + 100).sleep(50).purges().sleep(100);
    EXPECT_EQ(joined(line_trace()), joined(e.steps));
}

TEST_F(reset_lines_test, silent_board_gets_the_second_sequence) {
    serial_device* port = open(board_printing(""));
    EXPECT_EQ(reset_into_download_mode(port), 0);

    expected_trace e;
    first_sequence_lines(e);
    // With nothing to receive, the read uses its full 2000 ms and ends at 2180.
    e.read(1024, 2000, 180 + 2000).sleep(50).purges().sleep(100);
    // The second sequence starts at 2180 + 50 + 100 = 2330. Its own read begins 100 ms later, at
    // 2430, and also runs its full length, to 4430. The last two 50 ms pauses bring the clock to
    // 4530.
    second_sequence(e, 2330 + 100 + 2000);
    EXPECT_EQ(joined(line_trace()), joined(e.steps));
    EXPECT_EQ(fake_platform::now_ms(), 4530u);
    fake_port* fake = fake_platform::opened_ports()[0];
    // The board is left with DTR set and RTS clear, as the last two line operations of the second
    // sequence leave them.
    EXPECT_TRUE(fake->dtr);
    EXPECT_FALSE(fake->rts);
}

TEST_F(reset_lines_test, n5m_runs_only_the_second_sequence_and_ignores_its_text) {
    // Set directly instead of through the command line; 2 is the value that -d n5m stores.
    download_options.sw_download_chip = 2;
    fake_port* fake = fake_platform::queue_port();
    fake->reply("Download Image", 130); // during its read, which starts at 100
    serial_device* port = open(fake);
    EXPECT_EQ(reset_into_download_mode(port), 0);

    expected_trace e;
    // The text arrives at 130 and the read ends 100 ms later, at 230. The trace holds nothing
    // before or after this one sequence, so the text, which would count after a first sequence,
    // changes nothing here.
    second_sequence(e, 130 + 100);
    EXPECT_EQ(joined(line_trace()), joined(e.steps));
}

TEST_F(reset_lines_test, which_boot_texts_count) {
    // Either text counts anywhere in the first 1024 bytes, but only if it is complete and no NUL
    // comes before it. "Test Mode" has 9 characters: after 1015 dots it ends exactly at byte 1024,
    // and after 1016 its last letter falls outside. The NUL row passes a length of 19, 4 + 1 + 14,
    // because building the string from the literal alone would stop at the NUL.
    struct {
        const char* name;
        std::string text;
        bool second_sequence;
    } cases[] = {
        {"download_image", "xxDownload Imagexx", false},
        {"test_mode_only", "Test Mode", false},
        {"other_text", "Normal boot\r\n", true},
        {"cut_short", "Download Imag", true},
        {"after_a_nul", std::string("boot\0Download Image", 19), true},
        {"across_1024_bytes", std::string(1015, '.') + "Test Mode", false},
        {"beyond_1024_bytes", std::string(1016, '.') + "Test Mode", true},
    };
    for (const auto& c : cases) {
        fake_platform::reset();
        serial_device* port = open(board_printing(c.text));
        EXPECT_EQ(reset_into_download_mode(port), 0) << c.name;
        // Each sequence clears DTR once.
        EXPECT_EQ(fake_platform::events_of("escape CLRDTR").size() == 2, c.second_sequence)
            << c.name << "\n"
            << fake_platform::dump();
    }
}

TEST_F(reset_lines_test, end_of_run_pulse_holds_rts_for_50_ms_with_dtr_clear) {
    fake_port* fake = fake_platform::queue_port();
    serial_device* port = open(fake);
    std::vector<std::string> states;
    // Records the time and both line levels as they stand after each operation, with capitals for
    // a line that is set. The trace shows which calls were made, and this shows what the board
    // sees.
    fake->on_escape = [&states](fake_port& p, line_op) {
        states.push_back(std::to_string(fake_platform::now_ms()) + (p.dtr ? " DTR" : " dtr") +
                         (p.rts ? " RTS" : " rts"));
    };
    pulse_reset(port);

    expected_trace e;
    // DTR is cleared three times although it is already clear, and the trace expects those calls
    // as well. RTS is set at 50 and cleared at 100, which gives the 50 ms pulse.
    e.line("CLRDTR").line("CLRRTS").sleep(50).line("CLRDTR").line("SETRTS").sleep(50).line("CLRDTR").line(
        "CLRRTS");
    EXPECT_EQ(joined(line_trace()), joined(e.steps));
    EXPECT_EQ(joined(states),
              joined({"0 dtr rts", "0 dtr rts", "50 dtr rts", "50 dtr RTS", "100 dtr RTS", "100 dtr rts"}));
}

} // namespace

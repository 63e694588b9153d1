// Run control: which kind of run the options pick, the end-of-run reset, the cursor, the final line,
// the close and the exit status, with the layers below running for real against a fake port.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "captured_call.h"
#include "console_device.h"
#include "fake_platform.h"
#include "options.h"
#include "process.h"
#include "run_control.h"
#include "trace.h"

namespace {

// Each test calls the real run_serialload inside its own temporary folder and then checks the
// printed text, the exit status and the fake platform's event log. The members are public because
// the table lambdas reach board() through a base reference, which protected access would not
// allow.
class run_control_test : public testing::Test {
  public:
    // Table tests call TearDown and SetUp again for each case, always in that order. A second
    // SetUp without the TearDown would save the temporary folder as previous, and the starting
    // folder would not be restored.
    void SetUp() override {
        fake_platform::reset();
        // The path is made absolute before the current folder changes, so it stays right
        // afterwards and can be used to build the executable path.
        dir = std::filesystem::absolute(make_temp_dir("spine-run")).string();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        fake_platform::set_executable_path(dir + "/bin/serialload");
        // The size shows up in the expected output as "image.bin length = 3000", so changing it
        // breaks several tables below.
        write_file("image.bin", std::string(3000, '\x42'));
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    // A board on the next port to open; the devices outlive the run.
    console_device& board() {
        // Each call queues one more port, and runs take them in the order queued. A run with -n
        // opens a port for the probe and another for the flow, so it needs two calls; with one
        // call the second open fails. The returned reference stays valid when more boards are
        // added, because the vector holds pointers and not the devices themselves.
        devices.emplace_back(std::make_unique<console_device>());
        last_port = fake_platform::queue_port();
        devices.back()->attach(last_port);
        return *devices.back();
    }
    // The output lands in the fixture's out, which the checks read after the run.
    int run(std::vector<std::string> args) {
        return call_with_arguments(run_serialload, std::move(args), kept_args, out);
    }
    // Line operations, pauses, writes and closes, in order.
    static std::vector<std::string> port_steps() {
        // Opens, reads, purges and cursor calls are left out, so the expected sequences need not
        // list them.
        std::vector<std::string> steps;
        for (const auto& e : fake_platform::events()) {
            // "escape " is 7 characters long, so substr(7) leaves just the operation, for example
            // "CLRDTR".
            if (e.what.rfind("escape ", 0) == 0)
                steps.push_back(e.what.substr(7));
            else if (e.what == "sleep")
                steps.push_back("sleep " + std::to_string(e.a));
            else if (e.what == "write")
                steps.push_back("write " + e.text());
            else if (e.what == "close")
                steps.push_back("close");
        }
        return steps;
    }
    // Everything from the last disconnect on (with -r: "disc", the pulse and the close); empty without one.
    static std::vector<std::string> tail_from_disconnect() {
        std::vector<std::string> steps = port_steps();
        // The index is tested before it is decremented, so the loop ends after index 0 without
        // wrapping the unsigned counter, and an empty log skips it altogether.
        for (size_t i = steps.size(); i-- > 0;)
            if (steps[i] == "write disc\n")
                return std::vector<std::string>(steps.begin() + static_cast<long>(i), steps.end());
        // The tests use an empty result as proof that no "disc" was sent.
        return {};
    }
    // The count is limited to the length of the log, so a short log gives a smaller vector and a
    // failed comparison instead of an iterator before the beginning.
    static std::vector<std::string> last_steps(size_t n) {
        std::vector<std::string> steps = port_steps();
        return std::vector<std::string>(steps.end() - static_cast<long>(std::min(n, steps.size())),
                                        steps.end());
    }

    std::string dir;
    std::filesystem::path previous;
    std::vector<std::unique_ptr<console_device>> devices;
    fake_port* last_port = nullptr; // the port of the last board()
    std::string out;
    std::vector<std::string> kept_args;
};

// What follows the last message line: the final line, or nothing.
std::string final_line(const std::string& out) {
    // Message lines end in "\n\r" but the final line ends in "\r" alone, so "...\n\rupload
    // success\r" gives "upload success\r", while output that stops after a message line gives an
    // empty string.
    size_t at = out.rfind("\n\r");
    return at == std::string::npos ? out : out.substr(at + 2);
}

// There is no -n here, so a run with these arguments skips the probe and opens a single port.
const std::vector<std::string> nor_args = {"-p", "COM3", "-f", "image.bin", "-b", "921600"};

// The base is taken by value, so the additions never reach the shared nor_args.
std::vector<std::string> args_with(std::vector<std::string> extra, std::vector<std::string> base = nor_args) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
}

// disc, the 50 ms RTS pulse with DTR clear, then main's own close.
const std::vector<std::string> reset_and_close = {"write disc\n", "CLRDTR", "CLRRTS",   "sleep 50",
                                                  "CLRDTR",       "SETRTS", "sleep 50", "CLRDTR",
                                                  "CLRRTS",       "CLRDTR", "CLRRTS",   "close"};

TEST_F(run_control_test, rejected_command_line_gives_1_without_final_line) {
    // These are the nor_args without the -b pair, which is enough to have the command line
    // refused.
    EXPECT_EQ(run({"-p", "COM3", "-f", "image.bin"}), 1);
    EXPECT_TRUE(out.ends_with("-h                      : show this help\n\r5")) << out;
    EXPECT_TRUE(fake_platform::events_of("open COM3").empty());
    // The cursor is shown once although it was never hidden, so a refused command line still
    // passes through the step that restores it.
    EXPECT_EQ(fake_platform::cursor_calls(), std::vector<bool>{true});
}

// The final line says "fail" in every case, so the status is what tells the cases apart: 1 when
// the image was read and -1 when it could not be.
TEST_F(run_control_test, generator_run_opens_no_port_and_always_ends_in_fail) {
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string before_final;
    } cases[] = {
        {"image_read", args_with({"-G", "-r", "-U"}), 1, "image.bin length = 3000 \n\r"},
        {"image_missing",
         {"-p", "COM3", "-f", "missing.bin", "-b", "1", "-G"},
         -1,
         "read_fw_file : missing.bin open fail\n\rread missing.bin return NULL fw_buf, goto exit !!!\n\r"},
        {"no_image_name_with_erase",
         {"-p", "COM3", "-e", "chip", "-G"},
         -1,
         "read (no image file) return NULL fw_buf, goto exit !!!\n\r"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(run(c.args), c.status) << c.name;
        // With a readable image other output may surround the length line, so it is only searched
        // for. The -1 cases compare the whole output.
        if (c.status == 1) {
            EXPECT_NE(out.find(c.before_final), std::string::npos) << c.name << ": " << out;
        } else {
            EXPECT_EQ(out, c.before_final + "generate nand flash image fail\r") << c.name;
        }
        EXPECT_TRUE(out.ends_with("generate nand flash image fail\r")) << c.name << ": " << out;
        EXPECT_EQ(fake_platform::opened_ports().size(), 0u) << c.name;
        // No port is queued, so an attempt to open one would fail and never appear among the
        // opened ports. Checking for failed opens as well proves that none was tried.
        EXPECT_TRUE(fake_platform::events_of("open-fail COM3").empty()) << c.name;
        EXPECT_EQ(fake_platform::cursor_calls(), std::vector<bool>{true}) << c.name;
    }
}

TEST_F(run_control_test, probe_failures_give_minus_1_without_final_line) {
    // No port at all.
    EXPECT_EQ(run(args_with({"-n", "nyx5"})), -1);
    EXPECT_EQ(out, "Create File Error\n\ruart COM3 open fail\n\rdetect flash type fail\n\r");
    // The cursor is hidden only after the probe has succeeded, so a failed probe has nothing to
    // restore.
    EXPECT_TRUE(fake_platform::cursor_calls().empty());

    // A port that opens but cannot be set up is closed again.
    TearDown();
    SetUp();
    // The port is queued without a device behind it, because the failure comes during set-up,
    // before anything is written.
    fake_platform::queue_port()->fail_event_mask = true;
    EXPECT_EQ(run(args_with({"-n", "nyx5", "-r"})), -1);
    EXPECT_EQ(out, "Event Set Error\n\rdetect flash type fail\n\r");
    EXPECT_EQ(fake_platform::close_count(), 1);
    // Even with -r no "disc" goes out, as the run ends before it reaches the reset.
    EXPECT_TRUE(fake_platform::events_of("write").empty());
    EXPECT_TRUE(fake_platform::cursor_calls().empty());
}

// A board that prints its boot text on the reset, optionally with more output after the reset's last
// purge, in the pause before the query.
void printing_boot_text(fake_port* port, bool late_output) {
    // The callback is stored in the port and runs after this function has returned, so the counter
    // lives on the heap, where copies of the callback share it.
    auto set_dtr_count = std::make_shared<int>(0);
    port->on_escape = [set_dtr_count, late_output](fake_port& p, line_op op) {
        // The counter advances only for set_dtr, because the || skips the increment for other
        // operations. The text is therefore sent once, on the second set_dtr.
        if (op != line_op::set_dtr || ++*set_dtr_count != 2)
            return;
        p.reply("Download Image\r\n", 20);
        // The boot text read ends at 120 ms, the purge comes at 170 ms, the query at 270 ms.
        if (late_output)
            p.reply("boot: ready\r\n", 200);
    };
}

// The probe clears what the board printed before it asks, so only the reply to its query counts.
TEST_F(run_control_test, probe_reads_only_the_reply_to_its_query) {
    struct {
        const char* name;
        bool late_output;
    } const cases[] = {{"boot_text_only", false}, {"output_after_the_reset_purge", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        devices.clear();
        console_device& probe = board();
        probe.nor_part = true;
        // This has to stand between the two board() calls: last_port still means the probe's port
        // here, and the next board() moves it to the flow's port.
        printing_boot_text(last_port, c.late_output);
        board();
        EXPECT_EQ(run(args_with({"-n", "nyx5"})), 0);
        EXPECT_EQ(download_options.nand_mode, 0);
        EXPECT_EQ(probe.commands, std::vector<std::string>{"hashq 0 0 0\n"});
        auto reads = fake_platform::events_of("read");
        // The assertion stops the test before the two indexed reads below could run past the end.
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads[0].text(), "Download Image\r\n");
        // With late output pending, this read would begin with "boot: ready" if the probe did not
        // discard it before sending its query.
        EXPECT_EQ(reads[1].text().substr(0, 6), "hashs ");
    }
}

TEST_F(run_control_test, probe_answered_by_a_nor_part_runs_the_nor_flow) {
    console_device& probe = board();
    // This flag makes the board answer the query as a NOR part, so the run drops the NAND mode
    // asked for with -n and nand_mode ends as 0.
    probe.nor_part = true;
    console_device& nor = board();
    EXPECT_EQ(run(args_with({"-n", "nyx5", "-r"})), 0);
    EXPECT_TRUE(out.ends_with("upload success\r")) << out;
    EXPECT_EQ(download_options.nand_mode, 0);

    EXPECT_EQ(probe.commands, std::vector<std::string>{"hashq 0 0 0\n"});
    EXPECT_EQ(nor.transfers, 1);
    // The probe's port is closed, without touching the lines, before the flow opens its own.
    std::vector<std::string> opens_and_closes;
    for (const auto& e : fake_platform::events())
        if (e.what == "open COM3" || e.what == "close")
            opens_and_closes.push_back(e.what);
    EXPECT_EQ(opens_and_closes, (std::vector<std::string>{"open COM3", "close", "open COM3", "close"}));
    // Only the flow's port gets the disconnect and the reset pulse; the probe wrote nothing but
    // its query.
    EXPECT_EQ(tail_from_disconnect(), reset_and_close);
    // The cursor is hidden once and shown once over the whole run, although two ports were opened.
    EXPECT_EQ(fake_platform::cursor_calls(), (std::vector<bool>{false, true}));

    // The probe's query follows the reset into download mode at 115200 baud.
    auto reads = fake_platform::events_of("read");
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0].a, 1024u); // boot text
}

TEST_F(run_control_test, nor_and_erase_runs_final_line_and_reset) {
    // The final line depends on both the kind of run and -r. A download or a sector erase that
    // succeeds prints one only with -r, while a chip erase prints "erase success" without it. A
    // failed download with -r prints "upload fail" and is still reset.
    struct {
        const char* name;
        std::vector<std::string> args;
        bool device_confirms;
        int status;
        std::string final_line;
        bool reset;
    } cases[] = {
        {"download", nor_args, true, 0, "", false},
        {"download_with_reset", args_with({"-r"}), true, 0, "upload success\r", true},
        {"download_fails_with_reset", args_with({"-r"}), false, -8, "upload fail\r", true},
        {"chip_erase", {"-p", "COM3", "-e", "chip"}, true, 0, "erase success\r", false},
        {"sector_erase", {"-p", "COM3", "-e", "0x1000", "0x2000"}, true, 0, "", false},
        {"sector_erase_with_reset",
         {"-p", "COM3", "-e", "0x1000", "0x2000", "-r"},
         true,
         0,
         "erase success\r",
         true},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        devices.clear();
        // A board that does not confirm the transfer makes the download fail with -8; the other
        // cases leave confirmation on.
        board().confirm_transfer = c.device_confirms;
        EXPECT_EQ(run(c.args), c.status) << c.name;
        EXPECT_EQ(final_line(out), c.final_line) << c.name << ": " << out;
        if (c.reset) {
            EXPECT_EQ(tail_from_disconnect(), reset_and_close) << c.name;
        } else {
            EXPECT_TRUE(tail_from_disconnect().empty()) << c.name;
            // Without -r the run still clears DTR and RTS before closing, but sends no "disc" and
            // makes no 50 ms pulse.
            EXPECT_EQ(last_steps(3), (std::vector<std::string>{"CLRDTR", "CLRRTS", "close"})) << c.name;
        }
        EXPECT_EQ(fake_platform::close_count(), 1) << c.name;
        // The handle in the global options must be null after the close, so that nothing later can
        // use a closed port.
        EXPECT_EQ(download_options.port_handle, nullptr) << c.name;
    }
}

TEST_F(run_control_test, nor_port_that_does_not_open_sends_nothing) {
    EXPECT_EQ(run(args_with({"-r"})), -1);
    // The final line says "nop" because the open failed before the flow set a label of its own.
    EXPECT_EQ(out, "Create File Error\n\ruart COM3 open fail\n\rnop fail\r");
    EXPECT_EQ(fake_platform::close_count(), 0);
    // Unlike a failed probe, this failure comes after the cursor was hidden, so the run has to
    // show it again.
    EXPECT_EQ(fake_platform::cursor_calls(), (std::vector<bool>{false, true}));
}

TEST_F(run_control_test, failed_loader_boot_skips_flow_and_reset) {
    // NOR run, loader in neither place.
    board();
    EXPECT_EQ(run(args_with({"-U", "-r"})), -9);
    EXPECT_TRUE(out.ends_with("flash loader not found\n\rNOR flashloader loading fail\n\rUart boot fail\r"))
        << out;
    EXPECT_EQ(fake_platform::opened_ports().size(), 1u);
    EXPECT_EQ(fake_platform::close_count(), 1);
    // Showing the cursor is the last event, after the port has been closed.
    EXPECT_EQ(fake_platform::events().back().what, "cursor show");

    // NAND run: the probe finds no NOR part, the boot looks for the NAND loader, which is not confirmed.
    TearDown();
    SetUp();
    // The file is written to the current folder, where the boot finds it, so this run gets past
    // the lookup and fails at the transfer instead.
    write_file("flash_loader_nand.bin", std::string(1500, '\x11'));
    board();
    // The first board serves the probe, and this second one receives the loader without confirming
    // it.
    board().confirm_transfer = false;
    EXPECT_EQ(run(args_with({"-n", "nyx5", "-U", "-r"})), -4);
    EXPECT_TRUE(out.ends_with("uboot fail\n\rNAND flashloader loading fail\n\rUart boot fail\r")) << out;
    // The boot replaces the image name from the command line with the loader's name, and the
    // failed run leaves it that way.
    EXPECT_STREQ(download_options.fw_file, "flash_loader_nand.bin");
    EXPECT_EQ(fake_platform::opened_ports().size(), 2u);
    EXPECT_EQ(fake_platform::close_count(), 2);
    // -r was given, yet a failed boot ends the run without a disconnect or a reset.
    EXPECT_TRUE(tail_from_disconnect().empty());

    // The boot's own port does not open: nothing was labelled yet.
    TearDown();
    SetUp();
    EXPECT_EQ(run(args_with({"-U"})), -1);
    EXPECT_EQ(out, "Create File Error\n\ruart COM3 open fail\n\rNOR flashloader loading fail\n\rnop fail\r");
}

TEST_F(run_control_test, nand_branch_failures_and_flow_choice) {
    struct {
        const char* name;
        std::vector<std::string> args;
        // A plain function pointer is enough because the lambdas capture nothing; the fixture is
        // handed in as the argument.
        void (*arrange)(run_control_test&);
        int status;
        // Other text may come between these entries, but the last one must also end the output.
        std::vector<std::string> printed; // in this order
        bool reset;
    } cases[] = {
        {"port_does_not_open",
         args_with({"-n", "nyx5", "-r"}),
         [](run_control_test& t) { t.board(); },
         -1,
         {"uart COM3 open fail\n\r", "nop fail\r"},
         false},
        {"download_mode_fails",
         args_with({"-n", "nyx5", "-r"}),
         [](run_control_test& t) {
             // The first board answers the probe and the second ignores the ping, so the flow
             // opens its port and then fails to enter download mode. As that port is open, -r
             // still resets the board.
             t.board();
             t.board().echo_ping = false;
         },
         -1,
         {"COM3 opened\n\r", "ping retry fail \n\r", "nand download fail\r"},
         true},
        {"no_image_name_with_erase",
         {"-p", "COM3", "-n", "nyx5", "-e", "chip", "-r"},
         [](run_control_test& t) {
             t.board();
             t.board();
         },
         -2,
         {"COM3 opened\n\r", "Flash chip ID is 0x 0 0x 0 0x 0 \n\r",
          "read (no image file) return NULL fw_buf, goto exit !!!\n\r", "nand download fail\r"},
         true},
        {"partial_wins_over_ftl",
         args_with({"-n", "nyx5", "-t", "77", "-w", "100", "900", "-o", "1", "2"}),
         [](run_control_test& t) {
             // The options for all three flows are given together. The status shows which one ran:
             // -5 here, -4 once -t is dropped, and -3 with only -o left.
             t.board();
             t.board();
         },
         -5,
         {"image.bin length = 3000 \n\r", "nand download fail\r"},
         false},
        {"ftl_write",
         args_with({"-n", "nyx5", "-w", "100", "900", "-o", "1", "2"}),
         [](run_control_test& t) {
             t.board();
             t.board();
         },
         -4,
         {"image.bin length = 3000 \n\r",
          "Nyx5 nand flash FTL write\n\rstart block is 100\n\rback start block is 900\n\r",
          "nand download fail\r"},
         false},
        {"normal_download",
         args_with({"-n", "nyx5", "-o", "1", "2"}),
         [](run_control_test& t) {
             t.board();
             t.board();
         },
         -3,
         {"image.bin length = 3000 \n\r", "nand download fail\r"},
         false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        devices.clear();
        c.arrange(*this);
        EXPECT_EQ(run(c.args), c.status) << c.name;
        // The search position moves past each match, so a text that appears only before its
        // predecessor counts as missing.
        size_t at = 0;
        for (const auto& p : c.printed) {
            size_t found = out.find(p, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": missing " << p << " in\n" << out;
            if (found != std::string::npos)
                at = found + p.size();
        }
        EXPECT_TRUE(out.ends_with(c.printed.back())) << c.name << ": " << out;
        // A reset needs both -r and an open flow port, so port_does_not_open expects none although
        // it passes -r.
        EXPECT_EQ(!tail_from_disconnect().empty(), c.reset) << c.name;
        // A dump only follows a flow that succeeded.
        EXPECT_FALSE(std::filesystem::exists("flash_log.bin")) << c.name;
        EXPECT_EQ(download_options.port_handle, nullptr) << c.name;
        // Each port that was opened must be closed exactly once, the probe's as well as the
        // flow's, whichever step failed.
        EXPECT_EQ(fake_platform::close_count(), static_cast<int>(fake_platform::opened_ports().size()))
            << c.name;
    }
}

} // namespace

// The Windows build under Wine with a port that goes away mid-run: the simulator, which holds the
// pseudo-terminal's other side, is killed during a block transfer or the page reads after it, as a pulled
// USB adapter would be.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "child_runner.h"
#include "image_builder.h"
#include "nand_run.h"
#include "sim_runner.h"
#include "wine.h"

namespace {

using wine_runs = nand_e2e;

// serialload.exe under Wine on COMn, with the environment the project's Wine runs use.
child_spec wine_serialload(int com, const std::string& dir, const std::vector<std::string>& args) {
    setenv("WINEPREFIX", wine_prefix().c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    child_spec plan;
    plan.argv = {"wine", windows_bin("serialload")};
    for (const std::string& a : args)
        plan.argv.push_back(a == "{port}" ? "COM" + std::to_string(com) : a);
    plan.cwd = dir;
    return plan;
}

int count_containing(const std::vector<std::string>& log, const std::string& text) {
    int n = 0;
    for (const std::string& line : log)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Under Wine a read from a port whose other side is gone does not fail: it waits out its whole time-out
// at full CPU and reports no bytes, as from a silent board; only the port's error state then tells. Lost
// in a block transfer (1 s reply time-out) or in the page reads that verify a block (3 s each, three
// empty reads before the board counts as gone), the run ends within about one read time-out.
TEST_F(wine_runs, a_port_that_goes_away_ends_the_run_without_spinning) {
    REQUIRE_WINE();
    const std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    struct loss_case {
        const char* name;
        std::string trigger;
        int after_ms;
    } cases[] = {{"in a block transfer", "programing", 0},
                 // A whole block sent (not a page; the line end in text mode); its end and "OK" take a
                 // few ms, its 64 page reads most of a second.
                 {"in the page reads", "135168 bytes\r\n\rprograming done.", 300}};
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_process sim = start_sim({"--nand", "--pace"}, f.dir, 60000);
        ASSERT_TRUE(sim.running()) << sim.error;
        int com = wine_allocate_com(sim.pty);
        ASSERT_GE(com, 0);

        child_spec plan = wine_serialload(com, f.dir, nand_args());
        plan.trigger = c.trigger;
        plan.trigger_after_ms = c.after_ms;
        const pid_t board = sim.pid;
        plan.on_trigger = [board] { kill(board, SIGKILL); };
        child_result run = run_child(plan);
        wine_release_com(com);
        stop_sim(sim, 1000);

        ASSERT_TRUE(run.signal_sent) << "status " << run.status << " signal " << run.term_signal << "\n"
                                     << run.out;
        EXPECT_FALSE(run.timed_out);
        std::string out = without_text_mode(run.out);
        EXPECT_EQ(run.status, 253) << out; // -3: the normal download failed
        EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 19)), "nand download fail\r") << out;
        std::printf("%s: ended %.2f s after the port was lost, %.2f s of CPU in all\n", c.name,
                    run.seconds_after_trigger, run.cpu_seconds);
        // Each empty read took its whole time-out again: 9 s in the page reads; retrying a port that fails at
        // once spun for tens of seconds.
        EXPECT_LT(run.seconds_after_trigger, 4.5) << out;
        EXPECT_LT(run.cpu_seconds, 5.0);
    }
}

// Ctrl-C in a block transfer (Wine hands SIGINT to the program as a console control event): the transfer
// is cancelled on the board, so the next run's ping is answered.
TEST_F(wine_runs, ctrl_c_in_a_transfer_cancels_it) {
    REQUIRE_WINE();
    const std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    sim_process sim = start_sim({"--nand", "--pace"}, f.dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    int com = wine_allocate_com(sim.pty);
    ASSERT_GE(com, 0);
    child_spec plan = wine_serialload(com, f.dir, nand_args());
    plan.trigger = "programing";
    plan.signal = SIGINT;
    child_result interrupted = run_child(plan);
    plan.signal = 0;
    child_result next = run_child(plan);
    wine_release_com(com);
    sim_result board = stop_sim(sim);

    ASSERT_TRUE(interrupted.signal_sent) << interrupted.out;
    // The low byte of STATUS_CONTROL_C_EXIT, the status of a console program that Ctrl-C ends.
    EXPECT_EQ(interrupted.status, 0x3A) << interrupted.out;
    EXPECT_EQ(count_containing(board.log, " cancel"), 1) << testing::PrintToString(board.log);
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(next.out.find("ping fail"), std::string::npos) << next.out;
    EXPECT_EQ(first_difference(load_device(board.nand_dump), downloaded_device(parts, f.control_info)), "");
    std::error_code ec;
    std::filesystem::remove(board.nand_dump, ec);
    std::filesystem::remove(board.nor_dump, ec);
}

// The Windows device path keeps its limit and its message.
TEST(wine_names, a_name_beyond_the_device_path_is_refused) {
    REQUIRE_WINE();
    const std::string name(60, 'C');
    process_result run = run_wine(windows_bin("serialload"), {"-p", name, "-e", "chip"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(without_text_mode(run.out),
              "ERROR: port name " + name + " is too long\n\ruart " + name + " open fail\n\rnop fail\r");
}

} // namespace

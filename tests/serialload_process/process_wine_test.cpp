// The Windows build under Wine with a port that goes away mid-run: the simulator, which holds the
// pseudo-terminal's other side, is killed during a block transfer, as a pulled USB adapter would be.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "child_runner.h"
#include "image_builder.h"
#include "nand_run.h"
#include "sim_runner.h"
#include "wine.h"

namespace {

using lost_port = nand_e2e;

TEST_F(lost_port, a_port_that_goes_away_ends_the_run_without_spinning) {
    REQUIRE_WINE();
    const std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    sim_process sim = start_sim({"--nand", "--pace"}, f.dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    int com = wine_allocate_com(sim.pty);
    ASSERT_GE(com, 0);

    setenv("WINEPREFIX", wine_prefix().c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    child_spec spec;
    spec.argv = {"wine", windows_bin("serialload")};
    for (const std::string& a : nand_args())
        spec.argv.push_back(a == "{port}" ? "COM" + std::to_string(com) : a);
    spec.cwd = f.dir;
    spec.trigger = "programing";
    const pid_t board = sim.pid;
    spec.on_trigger = [board] { kill(board, SIGKILL); };
    child_result run = run_child(spec);
    wine_release_com(com);
    stop_sim(sim, 1000);

    ASSERT_TRUE(run.signal_sent) << "status " << run.status << " signal " << run.term_signal << "\n"
                                 << run.out;
    EXPECT_FALSE(run.timed_out);
    std::string out = without_text_mode(run.out);
    EXPECT_EQ(run.status, 253) << out; // -3: the normal download failed
    EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 19)), "nand download fail\r") << out;
    RecordProperty("seconds_after_loss", std::to_string(run.seconds_after_trigger));
    RecordProperty("cpu_seconds", std::to_string(run.cpu_seconds));
    std::printf("ended %.2f s after the port was lost, %.2f s of CPU in all\n", run.seconds_after_trigger,
                run.cpu_seconds);
    // Retrying a port that fails at once spun at full CPU until the time-outs ran out (tens of seconds).
    EXPECT_LT(run.seconds_after_trigger, 10.0) << out;
    EXPECT_LT(run.cpu_seconds, 5.0);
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

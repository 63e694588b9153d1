// Whole NAND downloads against the board simulator, started as launchers, pipelines and terminals start
// programs: the device must come out as a plain run leaves it, and an interrupted transfer must be ended
// on the board so that the next run needs no reset.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_runner.h"
#include "image_builder.h"
#include "nand_run.h"
#include "sim_runner.h"

namespace {

child_spec serialload_on(const sim_process& sim, const std::string& dir, std::vector<std::string> args) {
    child_spec plan;
    plan.argv = {native_bin("serialload")};
    for (const std::string& a : args)
        plan.argv.push_back(a == "{port}" ? sim.pty : a);
    plan.cwd = dir;
    return plan;
}

struct sim_outcome {
    std::vector<std::string> log;
    nand_device device;
};

sim_outcome finish(sim_process& sim) {
    sim_result r = stop_sim(sim);
    sim_outcome o{r.log, load_device(r.nand_dump)};
    std::error_code ec;
    std::filesystem::remove(r.nand_dump, ec);
    std::filesystem::remove(r.nor_dump, ec);
    return o;
}

std::string shown(const child_result& r) {
    return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.term_signal) +
           (r.timed_out ? ", timed out" : "") + "\n" + r.out;
}

using process_runs = nand_e2e;

struct stream_case {
    const char* name;
    output_kind output;
    bool close_input, close_errors;
};

// Closed descriptors must not take the port, and output nobody reads must not end the run: each way of
// starting leaves the device exactly as the run with its output on /dev/null does.
TEST_F(process_runs, closed_streams_and_a_closed_pipe_leave_the_device_as_a_plain_run_does) {
    const std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    const nand_device want = downloaded_device(parts, f.control_info);
    const stream_case cases[] = {
        {"output on /dev/null", output_kind::dev_null, false, false},
        {"output closed", output_kind::closed, false, false},
        {"all three closed", output_kind::closed, true, true},
        {"pipe closed after 1500 bytes", output_kind::short_pipe, false, false},
    };
    std::string reference;
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_process sim = start_sim({"--nand"}, f.dir, 60000);
        ASSERT_TRUE(sim.running()) << sim.error;
        child_spec plan = serialload_on(sim, f.dir, nand_args());
        plan.output = c.output;
        plan.close_input = c.close_input;
        plan.close_errors = c.close_errors;
        plan.read_limit = 1500;
        child_result run = run_child(plan);
        sim_outcome board = finish(sim);

        EXPECT_EQ(run.status, 0) << shown(run);
        if (c.output == output_kind::short_pipe) {
            EXPECT_EQ(run.out.size(), 1500u);
        }
        // No message reached the board as a command.
        for (const std::string& line : board.log)
            EXPECT_EQ(line.find("cmd read_fw_file"), std::string::npos) << line;
        ASSERT_EQ(board.device.raw.size(), device_bytes);
        if (reference.empty())
            reference = board.device.raw;
        EXPECT_EQ(first_difference(board.device, nand_device(reference)), "");
        EXPECT_EQ(first_difference(board.device, want), "");
    }
}

// The generator's output cut short by its reader: the run goes on to its usual end and writes the same
// image as a run whose output nobody cuts.
TEST_F(process_runs, a_generator_run_outlives_a_closed_pipe) {
    run_folder f = folder(build_image(small_parts()));
    write_file(f.dir + "/boot_recover.bin", pattern_bytes(70000, 3));
    std::string previous;
    for (output_kind output : {output_kind::dev_null, output_kind::short_pipe}) {
        child_spec plan;
        plan.argv = {native_bin("serialload")};
        for (const std::string& a : generator_args())
            plan.argv.push_back(a);
        plan.cwd = f.dir;
        plan.output = output;
        plan.read_limit = 20;
        child_result run = run_child(plan);
        EXPECT_EQ(run.status, 1) << shown(run);
        // Each run appends one whole device.
        std::string all = read_file(f.dir + "/flash_nand_generate_image.bin");
        ASSERT_EQ(all.size(), previous.size() + device_bytes);
        if (!previous.empty()) {
            EXPECT_EQ(all.compare(device_bytes, device_bytes, all, 0, device_bytes), 0);
        }
        previous = all;
    }
}

int count_matching(const std::vector<std::string>& log, const std::regex& pattern) {
    int n = 0;
    for (const std::string& line : log)
        n += std::regex_search(line, pattern) ? 1 : 0;
    return n;
}

// Two runs interrupted in a block transfer on a paced line, then a plain run, all against one board
// that is never reset: each interrupted transfer is cancelled on the board, so the next run's ping is
// answered, and the last run completes the download.
TEST_F(process_runs, an_interrupted_transfer_is_cancelled_and_the_next_run_needs_no_reset) {
    const std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    sim_process sim = start_sim({"--nand", "--pace"}, f.dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    const std::vector<std::string> args = nand_args();

    // A terminal, as a user at the keyboard has it: the hidden cursor must be shown again.
    child_spec first = serialload_on(sim, f.dir, args);
    first.output = output_kind::terminal;
    first.signal = SIGINT;
    first.trigger = "programing";
    child_result at_keyboard = run_child(first);

    child_spec second = serialload_on(sim, f.dir, args);
    second.signal = SIGTERM;
    second.trigger = "programing";
    child_result terminated = run_child(second);

    child_spec third = serialload_on(sim, f.dir, args);
    child_result plain = run_child(third);
    sim_outcome board = finish(sim);

    EXPECT_TRUE(at_keyboard.signal_sent) << shown(at_keyboard);
    EXPECT_EQ(at_keyboard.status, 130) << shown(at_keyboard);
    const std::string hide = "\x1b[?25l", show = "\x1b[?25h";
    size_t hidden = at_keyboard.out.rfind(hide);
    ASSERT_NE(hidden, std::string::npos) << shown(at_keyboard);
    EXPECT_NE(at_keyboard.out.find(show, hidden), std::string::npos) << shown(at_keyboard);

    EXPECT_TRUE(terminated.signal_sent) << shown(terminated);
    EXPECT_EQ(terminated.status, 143) << shown(terminated);
    // Nothing but a terminal gets the cursor codes.
    EXPECT_EQ(terminated.out.find("\x1b["), std::string::npos);

    for (const child_result* r : {&terminated, &plain}) {
        EXPECT_NE(r->out.find("Flash chip ID is 0xc2 0xda 0x90 \n\r"), std::string::npos) << shown(*r);
        EXPECT_EQ(r->out.find("ping fail"), std::string::npos) << shown(*r);
    }
    EXPECT_EQ(plain.status, 0) << shown(plain);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* cancel$")), 2)
        << testing::PrintToString(board.log);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* timeout$")), 0);
    EXPECT_EQ(first_difference(board.device, downloaded_device(parts, f.control_info)), "");
}

// The user the run after an interrupted one runs as: root opens a terminal that a run left in exclusive
// use, so a test running as root needs an ordinary user to see a port left claimed.
std::string next_run_user() {
    return running_as_root() ? unprivileged_user : "";
}

// A folder the next run's user can work in, with its own copy of the program (the build tree may lie out
// of that user's reach); the image and the control information as folder() writes them.
struct user_folder {
    std::string dir, program;
};

user_folder folder_for(const std::string& tag, const std::string& user, const std::string& image) {
    user_folder f;
    f.dir = user.empty() ? make_temp_dir(tag) : make_temp_dir_for(tag, user);
    if (f.dir.empty())
        return f;
    write_file(f.dir + "/image.bin", image);
    write_file(f.dir + "/flash_control_info.bin", control_info_file());
    f.program = f.dir + "/serialload";
    std::filesystem::copy_file(native_bin("serialload"), f.program);
    if (!user.empty() && !give_to_user(f.dir, user))
        f.dir.clear();
    return f;
}

// A closed terminal (the kernel hangs up the session: SIGHUP) and the quit key (SIGQUIT) in a block
// transfer end the run as Ctrl-C does: the next run, by an ordinary user, opens the port (the exclusive use
// was cleared) and finds the board outside a transfer, so its download completes.
TEST_F(process_runs, a_hang_up_or_quit_in_a_transfer_releases_the_port_and_ends_the_transfer) {
    const std::vector<image_part> parts = small_parts();
    const std::string user = next_run_user();
    user_folder f = folder_for("serialload-process-hang-up", user, build_image(parts));
    ASSERT_FALSE(f.dir.empty());
    folders.push_back(f.dir);
    sim_process sim = start_sim({"--nand", "--pace"}, f.dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    if (!user.empty()) {
        ASSERT_TRUE(give_to_user(sim.pty, user)) << sim.pty;
    }
    std::vector<std::string> argv = {f.program};
    for (const std::string& a : nand_args())
        argv.push_back(a == "{port}" ? sim.pty : a);

    struct end_case {
        const char* name;
        bool hang_up;
        int signal;
        int status;
    } cases[] = {{"terminal closed", true, 0, 128 + SIGHUP}, {"quit", false, SIGQUIT, 128 + SIGQUIT}};
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        child_spec plan;
        plan.argv = argv;
        plan.cwd = f.dir;
        plan.output = output_kind::terminal;
        plan.hang_up = c.hang_up;
        plan.signal = c.signal;
        plan.trigger = "programing";
        child_result ended = run_child(plan);
        EXPECT_TRUE(ended.signal_sent) << shown(ended);
        EXPECT_EQ(ended.status, c.status) << shown(ended);
        if (!c.hang_up) {
            // The terminal is still there: the hidden cursor is shown again.
            size_t hidden = ended.out.rfind("\x1b[?25l");
            ASSERT_NE(hidden, std::string::npos) << shown(ended);
            EXPECT_NE(ended.out.find("\x1b[?25h", hidden), std::string::npos) << shown(ended);
        }

        process_options options;
        options.cwd = f.dir;
        options.user = user;
        options.timeout_ms = 120000;
        process_result next = run_process(argv, options);
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(next.out.find("Create File Error"), std::string::npos) << next.out;
        EXPECT_EQ(next.out.find("ping fail"), std::string::npos) << next.out;
    }
    sim_outcome board = finish(sim);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* cancel$")), 2)
        << testing::PrintToString(board.log);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* timeout$")), 0);
    EXPECT_EQ(first_difference(board.device, downloaded_device(parts, control_info_file())), "");
}

// Interrupts while 4 KiB frames cross a slow paced line, each run started straight after the one before:
// the board's reply to the frame on the line must be taken before the transfer is ended, or it reaches
// the next run after its purge and fails its ping. The times fall at different points of a frame (one
// takes about 180 ms at this rate); the last run downloads the whole image.
TEST(process_interrupts, runs_straight_after_interrupted_transfers_find_a_clean_line) {
    const std::string dir = make_temp_dir("serialload-process-rerun");
    const std::string image = pattern_bytes(192 * 1024 + 777, 11);
    write_file(dir + "/image.bin", image);
    sim_process sim = start_sim({"--pace"}, dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    const std::vector<std::string> args = {"-p",     "{port}", "-f", "image.bin", "-b",
                                           "230400", "-x",     "4",  "-s",        "0x10000"};

    std::vector<child_result> interrupted;
    for (int at_ms : {4000, 4060, 4120}) {
        child_spec plan = serialload_on(sim, dir, args);
        plan.signal = SIGINT;
        plan.trigger_after_ms = at_ms;
        interrupted.push_back(run_child(plan));
    }
    child_result plain = run_child(serialload_on(sim, dir, args));
    sim_result board = stop_sim(sim);

    for (const child_result& r : interrupted) {
        EXPECT_TRUE(r.signal_sent) << shown(r);
        // A spoilt ping ends the run with its own status long before the signal.
        EXPECT_EQ(r.status, 130) << shown(r);
        EXPECT_EQ(r.out.find("ping fail"), std::string::npos) << shown(r);
    }
    EXPECT_EQ(plain.status, 0) << shown(plain);
    EXPECT_EQ(plain.out.find("ping fail"), std::string::npos) << shown(plain);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* cancel$")), 3)
        << testing::PrintToString(board.log);
    EXPECT_EQ(count_matching(board.log, std::regex("^xfer .* eot4$")), 1)
        << testing::PrintToString(board.log);
    const std::string nor = read_file(board.nor_dump);
    ASSERT_GE(nor.size(), 0x10000 + image.size());
    EXPECT_TRUE(nor.compare(0x10000, image.size(), image) == 0);
    std::filesystem::remove_all(dir);
}

// Each file a run reads, named by a FIFO that no writer ever opens: opening it for reading would wait
// for ever. Every such run ends at once, printing and ending exactly as the run with a folder in its
// place does (that one fails as its open).
TEST(process_files, a_fifo_in_place_of_each_file_fails_at_once_as_a_folder_does) {
    struct fifo_case {
        const char* name;
        std::string file; // the name the FIFO or the folder takes in the run's folder
        std::vector<std::string> args;
        bool board;
        std::vector<std::string> sim; // the simulator's arguments
        int status;
    } cases[] = {
        {"image", "flash_ntz.bin", {"-p", "{port}", "-f", "flash_ntz.bin", "-b", "115200"}, true, {}, 254},
        {"loader",
         "flash_loader_nor.bin",
         {"-p", "{port}", "-f", "image.bin", "-b", "115200", "-U"},
         true,
         {},
         253},
        {"control information", "flash_control_info.bin", nand_args(), true, {"--nand"}, 253},
        {"boot recovery", "boot_recover.bin", generator_args(), false, {}, 1},
    };
    for (const fifo_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outputs[2];
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(fifo ? "FIFO" : "folder");
            const std::string dir = make_temp_dir("serialload-process-fifo");
            write_file(dir + "/image.bin", build_image(small_parts()));
            write_file(dir + "/flash_control_info.bin", control_info_file());
            const std::string path = dir + "/" + c.file;
            std::filesystem::remove(path);
            if (fifo) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            } else {
                ASSERT_TRUE(std::filesystem::create_directory(path));
            }
            sim_process sim;
            std::vector<std::string> argv = {native_bin("serialload")};
            if (c.board) {
                sim = start_sim(c.sim, dir, 60000);
                ASSERT_TRUE(sim.running()) << sim.error;
            }
            for (const std::string& a : c.args)
                argv.push_back(a == "{port}" ? sim.pty : a);
            process_options options;
            options.cwd = dir;
            options.timeout_ms = 20000;
            process_result run = run_process(argv, options);
            if (sim.running())
                stop_sim(sim);
            EXPECT_FALSE(run.timed_out);
            EXPECT_EQ(run.status, c.status) << run.out;
            EXPECT_NE(run.out.find("read_fw_file : " + c.file + " open fail\n\r"), std::string::npos)
                << run.out;
            outputs[fifo] = comparable_output(run.out);
            std::filesystem::remove_all(dir);
        }
        EXPECT_EQ(outputs[1], outputs[0]);
    }
}

// A terminal program holds the port in exclusive use without taking the lock. Root could open it all the
// same, and its close would clear that program's flag and let every user in: the run fails as for any
// port in use, sends nothing, and the holder keeps its claim.
TEST(process_names, a_port_another_program_holds_in_exclusive_use_is_refused) {
    std::string dir = make_temp_dir("serialload-process-held");
    sim_process sim = start_sim({}, dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    int holder = open(sim.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);

    child_result run = run_child(serialload_on(sim, dir, {"-p", "{port}", "-e", "chip"}));
    int flag = 0;
    EXPECT_EQ(ioctl(holder, TIOCGEXCL, &flag), 0);
    EXPECT_EQ(flag, 1);
    ioctl(holder, TIOCNXCL);
    close(holder);
    sim_result board = stop_sim(sim);

    EXPECT_EQ(run.status, 255) << shown(run);
    EXPECT_EQ(run.out, "Create File Error\n\ruart " + sim.pty + " open fail\n\rnop fail\r");
    EXPECT_EQ(count_matching(board.log, std::regex("^cmd ")), 0) << testing::PrintToString(board.log);
    std::filesystem::remove_all(dir);
}

// Names users are given: a by-id path far beyond the Windows device path's 59 characters opens the
// port; a folder named as the image fails as its open.
TEST(process_names, a_long_port_path_opens_and_a_folder_is_no_image) {
    std::string dir = make_temp_dir("serialload-process-names");
    sim_process sim = start_sim({}, dir, 60000);
    ASSERT_TRUE(sim.running()) << sim.error;
    const std::string by_id = dir + "/usb-Lumex_Nyx5_Debug_Bridge_0123456789ABCDEF0123456789-if00-port0";
    ASSERT_EQ(symlink(sim.pty.c_str(), by_id.c_str()), 0);
    const std::string folder = dir + "/flash_ntz.bin";
    std::filesystem::create_directory(folder);

    struct name_case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-p", by_id, "-e", "chip"}, 0, "erase success\r"},
        {{"-p", sim.pty, "-f", folder, "-b", "115200"},
         254,
         "read_fw_file : " + folder + " open fail\n\rupload fail\r"},
    };
    for (const name_case& c : cases) {
        child_spec plan = serialload_on(sim, dir, c.args);
        child_result run = run_child(plan);
        EXPECT_EQ(run.status, c.status) << shown(run);
        EXPECT_EQ(run.out, c.out);
    }
    sim_result board = stop_sim(sim);
    EXPECT_EQ(count_matching(board.log, std::regex("^cmd ceras 0 0")), 1)
        << testing::PrintToString(board.log);
    std::filesystem::remove_all(dir);
}

} // namespace

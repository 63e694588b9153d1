// Starts the board simulator for an end-to-end test and collects what it recorded.
//
//   sim_process sim = start_sim({"--nand", "--bad-block", "30:stuck"}, dir);
//   ASSERT_TRUE(sim.running()) << sim.error;
//   ... run serialload against sim.pty (or a COMn link to it under Wine) ...
//   sim_result r = stop_sim(sim);  // r.log: the model's lines; r.nor_dump, r.nand_dump: paths
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct sim_process {
    std::string pty;   // the slave to open, e.g. /dev/pts/7
    std::string error; // why the simulator is not running; empty while it runs
    std::string work_dir;
    std::string log_path, nor_dump_path, nand_dump_path;
    pid_t pid = -1;

    bool running() const { return pid > 0; }

    sim_process() = default;
    sim_process(sim_process&& other) noexcept;
    sim_process& operator=(sim_process&& other) noexcept;
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;
    // A simulator that a failing test never stopped is killed, not left behind.
    ~sim_process();
};

struct sim_result {
    int status = -1;              // the simulator's exit status; -1 when it had to be killed or never ran
    std::vector<std::string> log; // one entry per line of its log
    std::string nor_dump;         // path of the whole NOR
    std::string nand_dump;        // path of the raw NAND device (138412032 bytes)
};

// Starts native_bin("boardsim") with args and with --log, --nor-dump (and, with --nand, --nand-dump) inside
// work_dir, and waits (at most timeout_ms) for the "pty" line.
sim_process start_sim(const std::vector<std::string>& args, const std::string& work_dir,
                      int timeout_ms = 10000);

// SIGTERM, then waits for the simulator to write its results (killing it after timeout_ms).
sim_result stop_sim(sim_process& sim, int timeout_ms = 30000);

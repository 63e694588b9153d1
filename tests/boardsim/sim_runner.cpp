/*
 * Runs the simulator as a child process and turns its first stdout line, its exit and its files
 * into values a test can check. start_sim forks and execs, then reads a pipe until one full line
 * names the terminal; it returns either an object with a live pid or one with pid -1 and error
 * set. stop_sim ends that child and reads its log only once the process is gone. The pid is the
 * mark of ownership: moving hands it over, and whichever object holds it last kills and reaps.
 */
#include "sim_runner.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "process.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already passed
// then gives an immediate check.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child with a deadline; true when it ended (its status in *wstatus).
bool wait_child(pid_t pid, int timeout_ms, int* wstatus) {
    // A process cannot be polled for its end portably without a pidfd; a pidfd gives the blocking
    // wait with a deadline.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        close(pidfd);
        // Zero from poll means time ran out. The child is still alive and unreaped here, so the
        // caller has to deal with it.
        if (r == 0)
            return false;
    }
    return waitpid(pid, wstatus, 0) == pid;
}

// SIGKILL cannot be caught, so the wait without a deadline ends; the waitpid also removes the
// zombie.
void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
}

} // namespace

sim_process::sim_process(sim_process&& other) noexcept {
    *this = std::move(other);
}

sim_process& sim_process::operator=(sim_process&& other) noexcept {
    if (this != &other) {
        // The child held so far has to go before its pid is overwritten, or no object would be
        // left to reap it.
        if (running())
            kill_and_reap(pid);
        pty = std::move(other.pty);
        error = std::move(other.error);
        work_dir = std::move(other.work_dir);
        log_path = std::move(other.log_path);
        nor_dump_path = std::move(other.nor_dump_path);
        nand_dump_path = std::move(other.nand_dump_path);
        pid = other.pid;
        // Without this the source's destructor would kill the process just handed over.
        other.pid = -1;
    }
    return *this;
}

sim_process::~sim_process() {
    if (running())
        kill_and_reap(pid);
}

sim_process start_sim(const std::vector<std::string>& args, const std::string& work_dir, int timeout_ms) {
    sim_process sim;
    sim.work_dir = work_dir;
    sim.log_path = work_dir + "/boardsim.log";
    sim.nor_dump_path = work_dir + "/nor_dump.bin";
    sim.nand_dump_path = work_dir + "/nand_dump.bin";

    std::vector<std::string> argv = {native_bin("boardsim"), "--log", sim.log_path, "--nor-dump",
                                     sim.nor_dump_path};
    // The raw NAND device is 132 MiB: dump it only for a board that plays a NAND part.
    if (std::find(args.begin(), args.end(), "--nand") != args.end())
        argv.insert(argv.end(), {"--nand-dump", sim.nand_dump_path});
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv, so argv must not change from here until
    // execv.
    std::vector<char*> argp;
    for (auto& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    int out[2];
    // Both original descriptors close at exec, while the dup2 copy on 1 does not inherit the flag
    // and stays open as the simulator's stdout.
    if (pipe2(out, O_CLOEXEC) != 0) {
        sim.error = "no pipe";
        return sim;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        execv(argp[0], argp.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
        // sees a failed exec as end of file on the pipe.
        _exit(127);
    }
    // While the parent kept this end open, read would never report end of file for a child that
    // died.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        sim.error = "fork failed";
        return sim;
    }
    sim.pid = pid;

    // One deadline covers all reads, so output that trickles in without a newline cannot stretch
    // the wait.
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string first;
    while (first.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            sim.error = "no pty line from boardsim in time";
            break;
        }
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            sim.error = "boardsim ended before its pty line (bad arguments?)";
            break;
        }
        first.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (sim.error.empty()) {
        // Drops the newline and whatever arrived after it: "pty /dev/pts/7\n..." leaves
        // "/dev/pts/7" in pty.
        first.resize(first.find('\n'));
        if (first.rfind("pty ", 0) == 0)
            sim.pty = first.substr(4);
        else
            sim.error = "unexpected first line from boardsim: " + first;
    }
    // Reached with the child running (timeout, odd first line) or already ended; either way it
    // must be reaped before pid is reset.
    if (!sim.error.empty()) {
        kill_and_reap(sim.pid);
        sim.pid = -1;
    }
    return sim;
}

sim_result stop_sim(sim_process& sim, int timeout_ms) {
    sim_result result;
    if (!sim.running())
        return result;
    kill(sim.pid, SIGTERM);
    int wstatus = 0;
    if (wait_child(sim.pid, timeout_ms, &wstatus)) {
        // A child that died from a signal keeps the default status -1, like one killed after the
        // timeout.
        if (WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
    } else {
        kill_and_reap(sim.pid);
    }
    sim.pid = -1;
    std::ifstream log(sim.log_path);
    for (std::string line; std::getline(log, line);)
        result.log.push_back(line);
    result.nor_dump = sim.nor_dump_path;
    result.nand_dump = sim.nand_dump_path;
    return result;
}

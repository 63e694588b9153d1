/*
 * Starts one program in a forked child with chosen descriptors, then follows its output and its
 * end from a single poll loop. The child sets up its own session or process group, descriptors and
 * signals before exec. In the parent the loop collects output, fires the trigger at most once and
 * kills a run on time-out. Remaining output is read after the loop, and only then is the child
 * reaped, so its pid stays valid for the signals sent before.
 */
#include "child_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

int pidfd_of(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Clamped at 0 because a negative time-out would make poll wait without end.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const child_spec& plan, char** argv, int out_fd, const char* terminal) {
    if (terminal != nullptr) {
        // A new session has no controlling terminal, which lets the open below supply one. Either
        // branch also makes the child a group leader, so the runner can kill the group by -pid.
        setsid();
        int tty = open(terminal, O_RDWR); // the first terminal a session leader opens becomes its own
        if (tty < 0)
            _exit(125);
        out_fd = tty;
    } else {
        setpgid(0, 0);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    // Drops what else was inherited from the runner. The closes below come last because an open
    // made after them would take the freed numbers again.
    close_range(3, ~0U, 0);
    if (plan.output == output_kind::closed)
        close(1);
    if (plan.close_input)
        close(0);
    if (plan.close_errors)
        close(2);
    // The test program may ignore signals itself; the program under test starts with the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // Failures before exec show up as plain exit statuses: 125 for the terminal, 126 for the
    // folder, 127 for the exec.
    if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0)
        _exit(126);
    execvp(argv[0], argv);
    _exit(127);
}

} // namespace

child_result run_child(const child_spec& plan) {
    child_result result;
    // Built before the fork, since allocating in the child is not async-signal-safe; the pointers
    // borrow from plan.argv.
    std::vector<char*> argv;
    for (const std::string& a : plan.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int read_fd = -1, child_out = -1;
    std::string terminal;
    if (plan.output == output_kind::pipe || plan.output == output_kind::short_pipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return result;
        read_fd = p[0];
        child_out = p[1];
    } else if (plan.output == output_kind::terminal) {
        read_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (read_fd < 0 || grantpt(read_fd) != 0 || unlockpt(read_fd) != 0)
            return result;
        terminal = ptsname(read_fd);
    } else if (plan.output == output_kind::dev_null) {
        child_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }

    pid_t pid = fork();
    if (pid == 0)
        start_child(plan, argv.data(), child_out, terminal.empty() ? nullptr : terminal.c_str());
    // While the runner held this write end, the pipe would never report end of file.
    if (child_out >= 0)
        close(child_out);
    if (pid < 0) {
        if (read_fd >= 0)
            close(read_fd);
        return result;
    }
    int pid_fd = pidfd_of(pid);
    const auto started = clock_type::now();
    const auto deadline = started + std::chrono::milliseconds(plan.timeout_ms);
    const bool triggers = plan.signal != 0 || plan.on_trigger || plan.hang_up;
    // The trigger comes trigger_after_ms after its base: the start, or the moment the text shows.
    bool base_known = plan.trigger.empty();
    auto trigger_time = started + std::chrono::milliseconds(plan.trigger_after_ms);

    bool exited = false;
    clock_type::time_point triggered_at{};
    while (!exited) {
        pollfd fds[2] = {{pid_fd, POLLIN, 0}, {read_fd, POLLIN, 0}};
        // Once the trigger has fired its time lies in the past and would turn the poll into a busy
        // loop, so only the deadline counts from then on.
        const bool waiting_for_time = triggers && base_known && !result.signal_sent;
        int n = poll(fds, read_fd >= 0 ? 2 : 1,
                     ms_left(waiting_for_time ? std::min(deadline, trigger_time) : deadline));
        if (n == 0 && clock_type::now() >= deadline) {
            result.timed_out = true;
            // The child may not have formed its group yet, in which case only the second kill
            // reaches it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (fds[0].revents != 0)
            exited = true;
        if (read_fd >= 0 && fds[1].revents != 0) {
            char buffer[65536];
            ssize_t got = read(read_fd, buffer, sizeof buffer);
            if (got > 0) {
                result.out.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EAGAIN) {
                // The other side is gone (a terminal reports EIO once the program has closed it).
                close(read_fd);
                read_fd = -1;
            }
            if (read_fd >= 0 && plan.output == output_kind::short_pipe &&
                result.out.size() >= plan.read_limit) {
                // One read can overshoot: with a limit of 1500 and 4096 bytes read, out is cut to
                // 1500. The program's next write then meets a pipe with no reader.
                result.out.resize(plan.read_limit);
                close(read_fd);
                read_fd = -1;
            }
        }
        // The whole output is searched, so a trigger split over two reads is found. If it shows 2
        // s after the start and trigger_after_ms is 500, the trigger fires at about 2.5 s.
        if (!base_known && result.out.find(plan.trigger) != std::string::npos) {
            base_known = true;
            trigger_time = clock_type::now() + std::chrono::milliseconds(plan.trigger_after_ms);
        }
        const bool due = base_known && clock_type::now() >= trigger_time;
        if (triggers && !result.signal_sent && due) {
            if (plan.signal != 0)
                kill(pid, plan.signal);
            if (plan.on_trigger)
                plan.on_trigger();
            // The program's session loses its terminal: the kernel sends it SIGHUP.
            if (plan.hang_up && plan.output == output_kind::terminal && read_fd >= 0) {
                close(read_fd);
                read_fd = -1;
            }
            result.signal_sent = true;
            triggered_at = clock_type::now();
        }
    }
    if (result.signal_sent)
        result.seconds_after_trigger =
            std::chrono::duration<double>(clock_type::now() - triggered_at).count();
    // What the program wrote just before it ended.
    if (read_fd >= 0 && plan.output != output_kind::short_pipe) {
        char buffer[65536];
        // A process the child left behind may still hold the other end, and a blocking read would
        // then wait for it.
        int flags = fcntl(read_fd, F_GETFL);
        fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t got;
        while ((got = read(read_fd, buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<size_t>(got));
    }
    if (read_fd >= 0)
        close(read_fd);

    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.term_signal = WTERMSIG(status);
        // User time of 1.2 s and system time of 0.3 s give 1 + 500000 / 1e6 = 1.5.
        result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (pid_fd >= 0)
        close(pid_fd);
    return result;
}

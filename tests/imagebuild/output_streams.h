// Runs a program with its standard streams where a caller may leave them: on /dev/null, closed, or into a
// pipe whose reader has gone. The imagebuild and the imagesize tests share it.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

enum class output_kind { dev_null, closed, reader_gone, error_closed };

// Runs argv with its standard output on /dev/null, closed, or into a pipe whose reader has gone, or with
// its standard error closed, the other streams on /dev/null and SIGPIPE at its default, and returns the
// exit status (128 + the signal for a run a signal ended, -1 for one that did not end in time).
inline int run_with_output(const std::vector<std::string>& argv, output_kind kind, int timeout_ms) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (kind == output_kind::error_closed)
        posix_spawn_file_actions_addclose(&actions, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (kind == output_kind::dev_null || kind == output_kind::error_closed) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else if (kind == output_kind::closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return -1;
        close(pipe_fds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipe_fds[1] >= 0)
        close(pipe_fds[1]);
    if (failed)
        return -1;
    bool ended = true;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ended = poll(&p, 1, timeout_ms) == 1;
        close(pidfd);
    }
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

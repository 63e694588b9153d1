#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Inherited entries whose key is in either list are left out, then env_set is appended, so a
// replaced variable does not appear twice: PATH=/a with env_set PATH=/b yields just PATH=/b. A key
// in both lists ends up set, since the additions come last.
std::vector<std::string> build_environment(const process_options& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : options.env_unset)
            drop |= (u == key);
        for (const auto& s : options.env_set)
            drop |= (s.first == key);
        if (!drop)
            env.push_back(entry);
    }
    for (const auto& s : options.env_set)
        env.push_back(s.first + "=" + s.second);
    return env;
}

struct user_ids {
    uid_t uid;
    gid_t gid;
};

bool find_user(const std::string& name, user_ids* ids) {
    std::vector<char> buffer(16384);
    passwd entry, *found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    *ids = {found->pw_uid, found->pw_gid};
    return true;
}

} // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
    process_result result;
    // Looked up before the fork: the child of a threaded test may call only async-signal-safe functions.
    user_ids ids{};
    bool switch_user = !options.user.empty();
    if (switch_user && !find_user(options.user, &ids)) {
        result.err = "no user " + options.user;
        return result;
    }
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> env = build_environment(options);
    std::vector<char*> argp, envp;
    for (const auto& a : argv)
        argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Groups first: once the uid is dropped the process may no longer change them.
        if (switch_user && (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0)) {
            static const char message[] = "cannot switch user\n";
            ssize_t ignored = write(2, message, sizeof message - 1);
            (void)ignored;
            _exit(126);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(argp[0], argp.data(), envp.data());
        // Fall back to a PATH search for names without a folder.
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    setpgid(pid, pid);

    auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (result.timed_out)
        kill(-pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.timed_out && WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    return result;
}

std::string native_bin(const std::string& name) {
    return std::string(NYX5_BIN_DIR) + "/" + name;
}

std::string windows_bin(const std::string& name) {
    return std::string(NYX5_WINDOWS_BIN) + "/" + name + ".exe";
}

std::string make_temp_dir(const std::string& tag) {
    std::filesystem::path base = std::filesystem::path(NYX5_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    std::string pattern = (base / (tag + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool running_as_root() {
    return geteuid() == 0;
}

std::string make_temp_dir_for(const std::string& tag, const std::string& user) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("nyx5-" + tag + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    if (!give_to_user(buf.data(), user)) {
        std::filesystem::remove_all(buf.data());
        return {};
    }
    return buf.data();
}

bool give_to_user(const std::string& path, const std::string& user) {
    user_ids ids{};
    if (!find_user(user, &ids) || lchown(path.c_str(), ids.uid, ids.gid) != 0)
        return false;
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
        return true;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (lchown(it->path().c_str(), ids.uid, ids.gid) != 0)
            return false;
    return !error;
}

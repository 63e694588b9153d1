#include "shell_executor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell_names.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

void report(const std::string& message) {
    std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// stat follows symbolic links, so here and in is_file a link counts as what it points to, and a
// dangling link is neither.
bool is_folder(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the name as written, before posix_path has turned its backslashes, so both separators
// count.
bool ends_with_separator(const std::string& name) {
    return !name.empty() && (name.back() == '\\' || name.back() == '/');
}

// The files a copy source names: a pattern's matches, a folder's files, or the one file.
std::vector<std::string> copy_sources(const std::string& source) {
    std::vector<std::string> files;
    // Folders that match are dropped, so copying does not descend into subfolders. An empty result
    // covers a missing source as well as a folder without files.
    if (has_wildcard(source)) {
        for (const auto& p : matching_paths(source))
            if (is_file(p))
                files.push_back(p);
        return files;
    }
    std::string path = posix_path(source);
    if (is_folder(path)) {
        std::string folder = path.back() == '/' ? path : path + "/";
        for (const auto& p : matching_paths(folder + "*"))
            if (is_file(p))
                files.push_back(p);
    } else if (is_file(path)) {
        files.push_back(path);
    }
    return files;
}

// Where one source file goes: into the target folder under its own name, or to the target file. An
// existing file whose name differs only in letter case is overwritten under its own name.
std::string copy_destination(const std::string& target_folder, const std::string& source) {
    return entry_path(target_folder, base_name(source));
}

// The message Windows gives for a file operation that failed with this cause.
std::string failure_message(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "There is not enough space on the disk.";
    case EACCES:
    case EPERM:
    case EISDIR:
        return "Access is denied.";
    case ENOENT:
    case ENOTDIR:
        return "The system cannot find the path specified.";
    case EROFS:
        return "The media is write protected.";
    case ETXTBSY:
    case EBUSY:
        return "The process cannot access the file because it is being used by another process.";
    case ENAMETOOLONG:
        return "The filename or extension is too long.";
    case EFBIG:
        return "The file size exceeds the limit allowed and cannot be saved.";
    case EIO:
        return "The request could not be performed because of an I/O device error.";
    case EMFILE:
    case ENFILE:
        return "The system cannot open the file.";
    case ENOMEM:
        return "Not enough memory resources are available to process this command.";
    default:
        return "A device attached to the system is not functioning.";
    }
}

const char* invalid_name = "The filename, directory name, or volume label syntax is incorrect.";

// Windows refuses to delete or overwrite a read-only file. The owner's write permission stands for that
// attribute, whoever runs the program: root could change the file, Windows would not.
bool read_only(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

// Opens the file a copy or a redirect writes, emptied, or returns -1 with errno set. Windows writes only a
// plain file it may change: a read-only one, a folder, a named pipe or a device is refused. Nothing here
// waits: a named pipe without a reader would hold a plain open forever.
int open_for_writing(const std::string& path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))) {
        errno = EACCES;
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A pipe without a reader that took the name since the look above.
        if (errno == ENXIO)
            errno = EACCES;
        return -1;
    }
    // Only now is it known that truncating cannot reach anything but a plain file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_all(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Copies the bytes and the permissions of one regular file; a copy that cannot be finished is removed, as
// Windows removes it, so that no later command takes a short file for the real one.
bool copy_contents(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        report(failure_message(errno));
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        report("The system cannot find the file specified.");
        return false;
    }
    int out = open_for_writing(to, S_IRUSR | S_IWUSR);
    if (out < 0) {
        int error = errno;
        close(in);
        report(failure_message(error));
        return false;
    }
    static char buffer[1 << 18];
    int error = 0;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        if (!write_all(out, buffer, static_cast<size_t>(n))) {
            error = errno;
            break;
        }
    }
    if (error == 0 && fchmod(out, st.st_mode & 07777) != 0)
        error = errno;
    if (close(out) != 0 && error == 0)
        error = errno;
    close(in);
    if (error != 0) {
        unlink(to.c_str());
        report(failure_message(error));
        return false;
    }
    return true;
}

bool copy_one(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) {
        report("The file cannot be copied onto itself.");
        return false;
    }
    if (!windows_can_name(base_name(from)) || !windows_can_name(base_name(to))) {
        report(invalid_name);
        return false;
    }
    return copy_contents(from, to);
}

// copy and xcopy: the same copying, told apart by their messages, by xcopy making a missing target
// folder that is written with a trailing separator, and by xcopy stopping at the first file it cannot
// copy (it has no /c here), where copy goes on with the next.
void copy_files(const std::vector<std::string>& operands, bool is_xcopy) {
    const std::string& source = operands[0];
    std::string target = operands.size() > 1 ? operands[1] : ".";
    std::vector<std::string> files = copy_sources(source);
    if (files.empty()) {
        report(is_xcopy ? "File not found - " + source
                        : std::string("The system cannot find the file specified."));
        return;
    }
    std::string target_path = posix_path(target);
    if (!is_folder(target_path) && ends_with_separator(target)) {
        std::error_code ec;
        if (!is_xcopy || !fs::create_directories(target_path, ec)) {
            report("The system cannot find the path specified.");
            return;
        }
    }
    if (is_folder(target_path)) {
        for (const auto& f : files)
            if (!copy_one(f, copy_destination(target_path, f)) && is_xcopy)
                return;
        return;
    }
    if (files.size() > 1) {
        // The interpreter would join the files into one; no line of the packager asks for that.
        report("The syntax of the command is incorrect.");
        return;
    }
    copy_one(files.front(), target_path);
}

void delete_files(const std::string& pattern) {
    std::vector<std::string> found = matching_paths(pattern);
    bool any = false;
    for (const auto& p : found) {
        if (is_folder(p))
            continue;
        any = true;
        if (!windows_can_name(base_name(p)))
            report(invalid_name);
        else if (read_only(p))
            report("Access is denied.");
        else if (unlink(p.c_str()) != 0)
            report(failure_message(errno));
    }
    if (!any)
        report("Could Not Find " + pattern);
}

// Folders can carry the execute permission too, so access alone would accept them.
bool is_program(const std::string& path) {
    return is_file(path) && access(path.c_str(), X_OK) == 0;
}

// A program named with .exe that is not there is looked for once more without the ending: the POSIX
// toolchain's tools carry none.
std::string program_in(const std::string& name) {
    std::string path = posix_path(name);
    if (is_program(path))
        return path;
    // The name as written wins; otherwise arm-none-eabi-nm.exe is tried as arm-none-eabi-nm. The
    // length test keeps a bare .exe from shrinking to an empty name.
    if (name.size() > 4 && equal_ignoring_case(name.substr(name.size() - 4), ".exe")) {
        path = posix_path(name.substr(0, name.size() - 4));
        if (is_program(path))
            return path;
    }
    return {};
}

// A bare name is looked for in the current folder first, then along the search path, as the Windows
// interpreter looks for it.
std::string find_program(const std::string& written) {
    if (written.find_first_of("/\\") != std::string::npos)
        return program_in(written);
    if (std::string here = program_in(written); !here.empty())
        return here;
    const char* search = std::getenv("PATH");
    std::string folders = search ? search : "";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        std::string path = program_in(folder + "/" + written);
        if (!path.empty())
            return path;
    }
    return {};
}

// Reads until end of file, which a pipe reports only once every write end is closed. A read error
// also ends the loop and returns what has arrived so far.
std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// Carriage returns are cut before sorting and each line gets a plain newline back, even a last one
// that had none: "b\r\nA" becomes "A\nb\n".
std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    std::stable_sort(lines.begin(), lines.end(), line_sorts_before);
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// Starts the program with its standard output on out_fd (-1: this process's own); -1 when it cannot start.
pid_t start_program(const std::string& path, const shell_command& command, int out_fd) {
    std::vector<std::string> words = {path};
    words.insert(words.end(), command.operands.begin(), command.operands.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop; growing
    // it later could move them.
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output loses the close-on-exec flag, while the original descriptor
    // keeps it and closes when the program starts.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    pid_t pid = -1;
    // Output still buffered here has to appear before the program's own.
    std::fflush(stdout);
    int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Collects the ended child so that no zombie stays behind; its exit status is dropped.
void finish_program(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void report_not_recognized(const shell_command& command) {
    report("'" + command.program_text +
           "' is not recognized as an internal or external command,\noperable program or batch file.");
}

void run_program(const shell_command& command) {
    // The interpreter makes the output file before it looks for the program, so a missing program still
    // leaves an empty file behind.
    int out_fd = -1;
    if (command.redirected) {
        std::string path = posix_path(command.output_file);
        out_fd = open_for_writing(path, 0666);
        if (out_fd < 0) {
            report(failure_message(errno));
            return;
        }
    }
    std::string path = find_program(command.program);
    pid_t pid = -1;
    if (path.empty()) {
        report_not_recognized(command);
    } else if (!command.pipe_to_sort) {
        pid = start_program(path, command, out_fd);
        if (pid > 0)
            finish_program(pid);
    } else {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
            pid = start_program(path, command, pipe_fds[1]);
            close(pipe_fds[1]);
            std::string text = pid > 0 ? read_all(pipe_fds[0]) : std::string();
            close(pipe_fds[0]);
            if (pid > 0)
                finish_program(pid);
            std::fflush(stdout);
            std::string sorted = sorted_lines(text);
            write_all(out_fd >= 0 ? out_fd : STDOUT_FILENO, sorted.data(), sorted.size());
        }
    }
    if (!path.empty() && pid < 0)
        report_not_recognized(command);
    if (out_fd >= 0)
        close(out_fd);
}

} // namespace

void run_shell_command(const shell_command& command) {
    // A folder that matches satisfies the condition as well as a file does.
    if (command.conditional && matching_paths(command.condition_pattern).empty())
        return;
    switch (command.kind) {
    case shell_command_kind::nothing:
        break;
    case shell_command_kind::del:
        delete_files(command.operands[0]);
        break;
    case shell_command_kind::copy:
        copy_files(command.operands, false);
        break;
    case shell_command_kind::xcopy:
        copy_files(command.operands, true);
        break;
    case shell_command_kind::program:
        run_program(command);
        break;
    }
}

void run_shell_line(const std::string& line) {
    shell_command command;
    if (!parse_shell_line(line, command)) {
        report("The syntax of the command is incorrect.");
        return;
    }
    run_shell_command(command);
}

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

#include "shell_executor.h"
#include "shell_names.h"
#include "text_file.h"

namespace {

// Reads an open file descriptor in large pieces and closes it at the end.
class descriptor_buffer : public std::streambuf {
  public:
    explicit descriptor_buffer(int fd) : fd_(fd) {}
    ~descriptor_buffer() override { close(fd_); }
    descriptor_buffer(const descriptor_buffer&) = delete;
    descriptor_buffer& operator=(const descriptor_buffer&) = delete;

  protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ssize_t n = -1;
        do
            n = read(fd_, buffer_, sizeof buffer_);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    int fd_;
    char buffer_[65536];
};

} // namespace

void platform_prepare_process() {
    // A program started with a standard stream closed would get that number for the first file it opens,
    // and its messages would go into that file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    // A reader that goes away (a pipe into head) must not end the run half way through the folder. The
    // commands started later inherit this and see a failed write, as they do under Windows.
    std::signal(SIGPIPE, SIG_IGN);
}

bool platform_change_folder(const std::string& folder) {
    return chdir(posix_path(folder).c_str()) == 0;
}

// The lines are never handed to /bin/sh: its syntax is not theirs, and a value in a line must not become
// a command of its own.
void platform_run_command_line(const std::string& line) {
    run_shell_line(line);
}

std::unique_ptr<std::istream> platform_open_text(const std::string& path) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer that may never come.
    int fd = open(posix_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return text_stream(nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return text_stream(std::make_unique<descriptor_buffer>(fd));
}

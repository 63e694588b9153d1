#include "image_file.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char image_path_format[] = "%s/flash_ntz.bin";

void prepare_standard_streams() {
    // Otherwise the image could be opened under the number of a standard stream.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    // A reader that goes away before the line is written (a pipe into a program that reads nothing) must
    // not turn a run that found its image into one a signal ended.
    std::signal(SIGPIPE, SIG_IGN);
}

bool image_file_size(const char* path, int64_t* size) {
    // Opened without waiting: a named pipe would hold the open until a writer came. Only a regular file
    // has an image size; Windows refuses to open a folder, and a pipe or a device has no end to seek to.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t end = regular ? lseek(fd, 0, SEEK_END) : -1;
    close(fd);
    if (end < 0)
        return false;
    *size = static_cast<int64_t>(end);
    return true;
}

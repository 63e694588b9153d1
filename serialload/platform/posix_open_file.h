// Between the POSIX system file and the unit tests' fake platform, which reads real files too.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens name to read its bytes; null unless it is a regular file or a device. The open itself never
// waits: a FIFO without a writer would block a plain open for reading until one comes.
inline std::FILE* posix_open_for_reading(const char* name) {
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    bool file_data =
        fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode));
    // Reads of a device must wait for its bytes as they always have.
    int flags = file_data ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr)
        ::close(fd);
    return stream;
}

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

void platform_sleep_ms(uint32_t ms) {
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal must not shorten a pause the board's timing depends on.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool platform_executable_path(char* buffer, size_t size) {
    if (size == 0)
        return false;
    ssize_t length = readlink("/proc/self/exe", buffer, size);
    // A result that fills the buffer may have been cut short, and leaves no room for the terminator.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        buffer[0] = '\0';
        return false;
    }
    buffer[length] = '\0';
    return true;
}

bool platform_file_exists(const char* path) {
    return access(path, F_OK) == 0;
}

bool platform_stream_is_file(std::FILE* stream) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
}

void platform_set_cursor_visible(bool visible) {
    // Escape codes would only litter a file or a pipe.
    if (!isatty(STDOUT_FILENO))
        return;
    std::fputs(visible ? "\x1b[?25h" : "\x1b[?25l", stdout);
    std::fflush(stdout);
}

void platform_init_console() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

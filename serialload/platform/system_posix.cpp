#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_interrupts.h"
#include "platform/posix_open_file.h"

namespace {

volatile sig_atomic_t deferring = 0;
volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t cursor_hidden = 0;
volatile sig_atomic_t held_port_fd = -1;

constexpr char show_cursor[] = "\x1b[?25h";
constexpr char hide_cursor[] = "\x1b[?25l";

// Only async-signal-safe calls: this runs from the signal handler too.
[[noreturn]] void exit_for_signal(int signal_number) {
    int fd = held_port_fd;
    if (fd >= 0)
        posix_release_and_close(fd);
    if (cursor_hidden && isatty(STDOUT_FILENO)) {
        ssize_t ignored = write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
        (void)ignored;
    }
    _exit(128 + signal_number);
}

void on_interrupt(int signal_number) {
    if (!deferring)
        exit_for_signal(signal_number);
    pending_signal = signal_number;
}

void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor, which is this one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

} // namespace

void posix_hold_port(int fd) {
    held_port_fd = fd;
}

void posix_drop_port(int fd) {
    if (held_port_fd == fd)
        held_port_fd = -1;
}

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

std::FILE* platform_open_for_reading(const char* name) {
    return posix_open_for_reading(name);
}

void platform_set_cursor_visible(bool visible) {
    // Escape codes would only litter a file or a pipe.
    if (!isatty(STDOUT_FILENO))
        return;
    // Recorded before the cursor is hidden, so that an interrupt in between shows it all the same.
    if (!visible)
        cursor_hidden = 1;
    std::fputs(visible ? show_cursor : hide_cursor, stdout);
    std::fflush(stdout);
    if (visible)
        cursor_hidden = 0;
}

void platform_init_console() {
    open_closed_standard_descriptors();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    // A closed terminal or a dropped session (SIGHUP) and a quit key (SIGQUIT) end a run as Ctrl-C does:
    // left to their defaults they would keep the port claimed and the board inside a transfer.
    static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A second interrupt must not break into the exit that the first one started.
    for (int signal_number : interrupts)
        sigaddset(&action.sa_mask, signal_number);
    action.sa_flags = 0;
    for (int signal_number : interrupts)
        sigaction(signal_number, &action, nullptr);
}

void platform_defer_interrupts(bool defer) {
    deferring = defer ? 1 : 0;
    if (!defer && pending_signal != 0)
        exit_for_signal(pending_signal);
}

bool platform_interrupt_pending() {
    return pending_signal != 0;
}

void platform_exit_interrupted() {
    exit_for_signal(pending_signal != 0 ? static_cast<int>(pending_signal) : SIGINT);
}

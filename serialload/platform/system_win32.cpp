#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/platform.h"

namespace {

volatile LONG deferring = 0;
volatile LONG pending = 0;
volatile LONG cursor_hidden = 0;

void show_cursor(bool visible) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_CURSOR_INFO info;
    info.dwSize = 100;
    info.bVisible = visible ? TRUE : FALSE;
    SetConsoleCursorInfo(console, &info);
}

[[noreturn]] void exit_interrupted() {
    if (cursor_hidden)
        show_cursor(true);
    // The status a console program gets when Ctrl-C ends it.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own. In a deferred stretch the main thread ends its transfer within one
// read time-out and exits itself.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    InterlockedExchange(&pending, 1);
    if (!InterlockedCompareExchange(&deferring, 0, 0))
        exit_interrupted();
    return TRUE;
}

} // namespace

void platform_sleep_ms(uint32_t ms) {
    Sleep(ms);
}

bool platform_executable_path(char* buffer, size_t size) {
    if (size == 0)
        return false;
    DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    // A path that filled the buffer was truncated.
    if (length == 0 || length >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool platform_file_exists(const char* path) {
    return _access(path, 0) == 0;
}

std::FILE* platform_open_for_reading(const char* name) {
    return std::fopen(name, "rb");
}

void platform_set_cursor_visible(bool visible) {
    // Fails harmlessly when standard output is redirected to a file or a pipe.
    if (!visible)
        InterlockedExchange(&cursor_hidden, 1);
    show_cursor(visible);
    if (visible)
        InterlockedExchange(&cursor_hidden, 0);
}

void platform_init_console() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    _setmode(_fileno(stdout), _O_TEXT);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

void platform_defer_interrupts(bool defer) {
    InterlockedExchange(&deferring, defer ? 1 : 0);
    if (!defer && InterlockedCompareExchange(&pending, 0, 0))
        exit_interrupted();
}

bool platform_interrupt_pending() {
    return InterlockedCompareExchange(&pending, 0, 0) != 0;
}

void platform_exit_interrupted() {
    exit_interrupted();
}

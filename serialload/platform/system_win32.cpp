#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/platform.h"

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

bool platform_stream_is_file(std::FILE*) {
    return true;
}

void platform_set_cursor_visible(bool visible) {
    // Fails harmlessly when standard output is redirected to a file or a pipe.
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_CURSOR_INFO info;
    info.dwSize = 100;
    info.bVisible = visible ? TRUE : FALSE;
    SetConsoleCursorInfo(console, &info);
}

void platform_init_console() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    _setmode(_fileno(stdout), _O_TEXT);
}

/*
 * Builds the path in the caller's buffer, which first receives the executable's own path and must
 * therefore have room for that as well.
 */
#include "exe_folder.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

bool path_beside_executable(const char* name, char* buffer, size_t size, char* exe_path_out,
                            size_t exe_path_size) {
    if (exe_path_out != nullptr && exe_path_size > 0)
        exe_path_out[0] = '\0';
    if (buffer == nullptr || size == 0)
        return false;
    if (!platform_executable_path(buffer, size)) {
        buffer[0] = '\0';
        return false;
    }
    // Copied now, because the file name is about to be overwritten in buffer.
    if (exe_path_out != nullptr && exe_path_size > 0)
        std::snprintf(exe_path_out, exe_path_size, "%s", buffer);

    char* last_separator = std::strrchr(buffer, path_separator);
    // The separator is counted in; without one the length is 0 and the result is the bare name.
    size_t folder_length = last_separator != nullptr ? static_cast<size_t>(last_separator - buffer) + 1 : 0;
    size_t name_length = std::strlen(name);
    // The added 1 is for the terminating NUL.
    if (folder_length + name_length + 1 > size) {
        // A truncated path could name some other file; such a file counts as absent.
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer + folder_length, name, name_length + 1);
    return true;
}

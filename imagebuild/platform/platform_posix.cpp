#include "platform.h"

#include <unistd.h>

#include "shell_executor.h"
#include "shell_names.h"

bool platform_change_folder(const std::string& folder) {
    return chdir(folder.c_str()) == 0;
}

// The lines are never handed to /bin/sh: its syntax is not theirs, and a value in a line must not become
// a command of its own.
void platform_run_command_line(const std::string& line) {
    run_shell_line(line);
}

std::string platform_local_path(const std::string& path) {
    return posix_path(path);
}

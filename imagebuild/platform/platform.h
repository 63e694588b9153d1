// How imagebuild reaches the system: the current folder, the command interpreter, file names.
#pragma once

#include <string>

// False when the folder cannot be made current.
bool platform_change_folder(const std::string& folder);

// Runs one command line of the Windows interpreter's syntax to its end; its result is of no interest.
void platform_run_command_line(const std::string& line);

// The name under which this system opens a file given with either separator and in any letter case.
std::string platform_local_path(const std::string& path);

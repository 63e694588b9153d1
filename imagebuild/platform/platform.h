// How imagebuild reaches the system: the process's start, the current folder, the command interpreter,
// files read as text.
#pragma once

#include <istream>
#include <memory>
#include <string>

// Readies the process before anything else runs: the standard streams point somewhere, and output that
// cannot be written is dropped without ending the run.
void platform_prepare_process();

// False when the folder cannot be made current.
bool platform_change_folder(const std::string& folder);

// Runs one command line of the Windows interpreter's syntax to its end; its result is of no interest.
void platform_run_command_line(const std::string& line);

// A file given with either separator and in any letter case, opened for reading as text (text_file.h); the
// stream has failed at once when the file cannot be opened or is no regular file (a pipe, a device, a
// folder), so that opening it never waits and reading it ends.
std::unique_ptr<std::istream> platform_open_text(const std::string& path);

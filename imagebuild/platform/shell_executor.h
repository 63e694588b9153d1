// Carries out one parsed command line in the current folder, as the Windows interpreter would: a command
// that fails prints its message on standard error and changes nothing else.
#pragma once

#include "shell_parser.h"

void run_shell_command(const shell_command& command);

// Parses and runs one line; a line outside the supported syntax gets the interpreter's syntax message.
void run_shell_line(const std::string& line);

// Values from the command line and the sensor file reach the interpreter inside command lines.
#pragma once

#include <string>

// False for a value the interpreter would change or cut whatever the quoting: one holding a double quote,
// a percent sign or a control character (a line end starts another command, a NUL byte ends the line
// early and with it the closing quote).
bool command_value_allowed(const std::string& value);

// The argument as it goes into a line: unchanged when the interpreter takes it as one word, otherwise
// enclosed in double quotes (trailing backslashes doubled, so that they do not escape the closing quote).
std::string command_argument(const std::string& argument);

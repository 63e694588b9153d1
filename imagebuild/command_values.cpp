#include "command_values.h"

bool command_value_allowed(const std::string& value) {
    return value.find_first_of("\"\r\n%") == std::string::npos;
}

std::string command_argument(const std::string& argument) {
    // Blanks split words; the others end a command, redirect, pipe, escape or group, and the built-in
    // commands also split their arguments at , ; and =.
    if (argument.find_first_of(" \t&|<>^(),;=") == std::string::npos)
        return argument;
    size_t trailing = 0;
    while (trailing < argument.size() && argument[argument.size() - 1 - trailing] == '\\')
        ++trailing;
    return "\"" + argument + std::string(trailing, '\\') + "\"";
}

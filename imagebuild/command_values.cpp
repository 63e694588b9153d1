#include "command_values.h"

#include <algorithm>

bool command_value_allowed(const std::string& value) {
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return value.find_first_of("\"%") == std::string::npos &&
           std::none_of(value.begin(), value.end(), control);
}

std::string command_argument(const std::string& argument) {
    // Blanks split words; the others end a command, redirect, pipe, escape or group, the built-in
    // commands also split their arguments at , ; and =, and copy joins files at +.
    if (argument.find_first_of(" \t&|<>^(),;=+") == std::string::npos)
        return argument;
    size_t trailing = 0;
    while (trailing < argument.size() && argument[argument.size() - 1 - trailing] == '\\')
        ++trailing;
    return "\"" + argument + std::string(trailing, '\\') + "\"";
}

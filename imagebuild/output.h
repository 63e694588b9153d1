// The program's own lines: each one flushed at once, so it comes before anything a command prints.
#pragma once

#include <string>

void print_line(const std::string& text);

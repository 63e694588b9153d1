/*
 * Writes text by its length, then a newline, and flushes stdout.
 */
#include "output.h"

#include <cstdio>

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

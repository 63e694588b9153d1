// Stand-in for arm-none-eabi-objdump -d: prints the code lines of an application file as a listing.
#include <string_view>

#include "ntz_listing.h"
#include "standin_io.h"

// Takes exactly -d and a file, parses the file with parse_ntz and prints a heading, then the code
// entries with tabs between the columns: "code 100 4770 bx lr" becomes "100:", "4770" and "bx lr".
// Failures return 1 before the heading is printed.
int main(int argc, char** argv) {
    binary_standard_streams();
    if (argc != 3 || std::string_view(argv[1]) != "-d")
        return fail("usage: arm-none-eabi-objdump -d FILE");
    std::string bytes;
    std::vector<ntz_line> lines;
    if (!read_whole_file(argv[2], bytes))
        return fail(std::string("arm-none-eabi-objdump: '") + argv[2] + "': No such file");
    if (!parse_ntz(bytes, lines))
        return fail(std::string("arm-none-eabi-objdump: ") + argv[2] + ": file format not recognized");
    put(std::string("\n") + argv[2] +
        ":     file format ntz-littlearm\n\n\nDisassembly of section .text:\n\n");
    for (const auto& l : lines)
        if (l.kind == "code")
            put(l.address + ":\t" + l.field + "\t" + l.rest + "\n");
    return 0;
}

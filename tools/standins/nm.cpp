// Stand-in for arm-none-eabi-nm: prints the symbols of an application file in file order.
#include "ntz_listing.h"
#include "standin_io.h"

// Loads the file whole, lets parse_ntz split it and prints address, type and name of the symbol
// entries. A file that cannot be read or parsed ends in fail, with nothing on standard output.
int main(int argc, char** argv) {
    binary_standard_streams();
    if (argc != 2)
        return fail("usage: arm-none-eabi-nm FILE");
    std::string bytes;
    std::vector<ntz_line> lines;
    if (!read_whole_file(argv[1], bytes))
        return fail(std::string("arm-none-eabi-nm: '") + argv[1] + "': No such file");
    if (!parse_ntz(bytes, lines))
        return fail(std::string("arm-none-eabi-nm: ") + argv[1] + ": file format not recognized");
    for (const auto& l : lines)
        if (l.kind == "symbol")
            put(l.address + " " + l.field + " " + l.rest + "\n");
    return 0;
}

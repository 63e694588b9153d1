// Stand-in for the image tool:
//   convert IN KIND OUT     writes OUT: a header line "imgforge KIND IN", then the bytes of IN
//   combine JSON OUT LIST   writes OUT: the files of the comma list KEY=FILE,... one after another;
//                           JSON must exist. A missing input writes nothing.
#include <string_view>

#include "standin_io.h"

int main(int argc, char** argv) {
    binary_standard_streams();
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "convert" && argc == 5) {
        std::string input;
        if (!read_whole_file(argv[2], input))
            return fail(std::string("imgforge: cannot read ") + argv[2]);
        if (!write_whole_file(argv[4], "imgforge " + std::string(argv[3]) + " " + argv[2] + "\n" + input))
            return fail(std::string("imgforge: cannot write ") + argv[4]);
        return 0;
    }
    if (command == "combine" && argc == 5) {
        std::string description;
        if (!read_whole_file(argv[2], description))
            return fail(std::string("imgforge: cannot read ") + argv[2]);
        std::string list = argv[4];
        std::string image;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            std::string entry = list.substr(start, end - start);
            start = end + 1;
            size_t eq = entry.find('=');
            if (eq == std::string::npos)
                return fail("imgforge: list entry without KEY=: " + entry);
            std::string part;
            if (!read_whole_file(entry.substr(eq + 1), part))
                return fail("imgforge: cannot read " + entry.substr(eq + 1) + " for " + entry.substr(0, eq));
            image += part;
        }
        if (!write_whole_file(argv[3], image))
            return fail(std::string("imgforge: cannot write ") + argv[3]);
        return 0;
    }
    return fail("usage: imgforge.win.exe convert IN KIND OUT | combine JSON OUT KEY=FILE,...");
}

// Any bytes as a settings file: the table never grows past its size, holds no line end, and gives back
// the lines of a file without carriage returns as they were.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_check.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    settings_table table;
    std::istringstream in(text);
    int count = read_settings_lines(in, table);
    FUZZ_CHECK(count >= 0 && count <= settings_table_size);
    for (int i = 0; i < settings_table_size; ++i) {
        FUZZ_CHECK(table[i].find('\n') == std::string::npos);
        FUZZ_CHECK(i < count || table[i].empty());
    }
    if (text.find('\r') == std::string::npos) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        FUZZ_CHECK(static_cast<size_t>(count) == std::min<size_t>(lines.size(), settings_table_size));
        for (int i = 0; i < count; ++i)
            FUZZ_CHECK(table[i] == lines[i]);
    }
    return 0;
}

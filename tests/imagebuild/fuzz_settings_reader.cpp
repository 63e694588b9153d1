// Any bytes as a settings file, read as text: the table never grows past its size, holds no line end and
// nothing from the first Ctrl-Z on, and gives back the lines of a file without carriage returns as they
// were up to that Ctrl-Z.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "fuzz_check.h"
#include "settings.h"
#include "text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    settings_table table;
    std::unique_ptr<std::istream> in = text_stream(std::make_unique<std::stringbuf>(bytes));
    int count = read_settings_lines(*in, table);
    FUZZ_CHECK(count >= 0 && count <= settings_table_size);
    for (int i = 0; i < settings_table_size; ++i) {
        FUZZ_CHECK(table[i].find_first_of("\n\x1a") == std::string::npos);
        FUZZ_CHECK(i < count || table[i].empty());
    }
    std::string text = bytes.substr(0, bytes.find('\x1a'));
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

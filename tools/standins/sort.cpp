// Stand-in for the Windows sort, which Wine lacks: sorts standard input to standard output by line,
// letter case ignored, lines equal but for case in byte order. Line ends come out as line feeds.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <vector>

#include "standin_io.h"

namespace {

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool sorts_before(const std::string& a, const std::string& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        char x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

} // namespace

int main() {
    binary_standard_streams();
    std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    std::stable_sort(lines.begin(), lines.end(), sorts_before);
    for (const auto& l : lines)
        put(l + "\n");
    return 0;
}

// The application file of the stand-in toolchain: a text whose first line is "NTZ", followed by lines
//   symbol ADDRESS TYPE NAME
//   code ADDRESS BYTES TEXT...
// Other lines are ignored.
#pragma once

#include <sstream>
#include <string>
#include <vector>

struct ntz_line {
    std::string kind, address, field, rest;
};

inline bool parse_ntz(const std::string& bytes, std::vector<ntz_line>& lines) {
    std::istringstream in(bytes);
    std::string line;
    if (!std::getline(in, line) || (line != "NTZ" && line != "NTZ\r"))
        return false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        ntz_line l;
        if (!(words >> l.kind >> l.address >> l.field) || (l.kind != "symbol" && l.kind != "code"))
            continue;
        std::getline(words >> std::ws, l.rest);
        lines.push_back(l);
    }
    return true;
}

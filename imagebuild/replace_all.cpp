/*
 * Copies text piece by piece into a second string, putting the replacement where each match stood.
 */
#include "replace_all.h"

void replace_all(std::string& text, const std::string& pattern, const std::string& replacement) {
    // find matches an empty pattern without moving scan forward, so the loop below would never
    // end.
    if (pattern.empty())
        return;
    std::string result;
    size_t scan = 0;
    for (size_t found = text.find(pattern, scan); found != std::string::npos;
         found = text.find(pattern, scan)) {
        result.append(text, scan, found - scan);
        result += replacement;
        scan = found + pattern.size();
    }
    result.append(text, scan, std::string::npos);
    text = std::move(result);
}

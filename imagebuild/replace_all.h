#pragma once

#include <string>

// Replaces every occurrence of pattern (not empty) in text, left to right; replaced text is not searched
// again.
void replace_all(std::string& text, const std::string& pattern, const std::string& replacement);

// Files read as text the way the Windows runtime reads them, alike on every system: the first Ctrl-Z
// (0x1A) ends the file, and a carriage return right before a line feed goes (one on its own stays).
#pragma once

#include <istream>
#include <memory>
#include <streambuf>

// A stream of the text in bytes, the open file's contents; nullptr (a file that could not be opened) gives
// a stream that has failed at once.
std::unique_ptr<std::istream> text_stream(std::unique_ptr<std::streambuf> bytes);

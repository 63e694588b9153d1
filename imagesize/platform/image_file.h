// What imagesize needs from the platform: its start, how the image path is formed and the size of a file.
#pragma once

#include <cstdint>

// Points closed standard streams somewhere before the program opens a file of its own, and lets a write
// to a reader that has gone fail instead of ending the program.
void prepare_standard_streams();

// The folder, one separator and the image name, for snprintf.
extern const char image_path_format[];

// The size of the regular file at path; false when it cannot be opened for reading.
bool image_file_size(const char* path, int64_t* size);

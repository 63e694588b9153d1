// Files beside the running executable.
#pragma once

#include <cstddef>

// The executable's full path cut after its last separator, with name appended, into buffer.
// False when the path cannot be had or the result does not fit.
bool path_beside_executable(const char* name, char* buffer, size_t size, char* exe_path_out = nullptr,
                            size_t exe_path_size = 0);

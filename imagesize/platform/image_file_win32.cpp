#include "image_file.h"

#include <cstdio>

// The runtime expands "*" and "?" in the arguments before main starts.
int _dowildcard = -1;

void prepare_standard_streams() {}

const char image_path_format[] = "%s\\flash_ntz.bin";

bool image_file_size(const char* path, int64_t* size) {
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    bool ok = _fseeki64(f, 0, SEEK_END) == 0;
    if (ok)
        *size = _ftelli64(f);
    std::fclose(f);
    return ok;
}

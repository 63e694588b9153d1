// imagesize: prints the size of flash_ntz.bin in the folder given as the first argument.
#include <cinttypes>
#include <cstdio>

#include "platform/image_file.h"

int main(int argc, char** argv) {
    prepare_standard_streams();
    if (argc <= 1)
        return -1;
    char path[512];
    int needed = std::snprintf(path, sizeof path, image_path_format, argv[1]);
    // A folder that does not fit the path is treated like a missing image.
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof path)
        return 0;
    int64_t size = 0;
    if (!image_file_size(path, &size))
        return 0;
    std::printf("flash_ntz %" PRId64 "\n", size);
    return 0;
}

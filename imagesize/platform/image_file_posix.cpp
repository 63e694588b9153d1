#include "image_file.h"

#include <cstdio>
#include <sys/stat.h>

const char image_path_format[] = "%s/flash_ntz.bin";

bool image_file_size(const char* path, int64_t* size) {
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    // fopen accepts a folder here, where Windows refuses it; a folder has no image size.
    struct stat st;
    bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    bool ok = regular && fseeko(f, 0, SEEK_END) == 0;
    if (ok)
        *size = static_cast<int64_t>(ftello(f));
    std::fclose(f);
    return ok;
}

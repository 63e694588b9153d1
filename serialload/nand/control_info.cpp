/*
 * Reads a small binary by name from two places in turn and reports each miss on the console.
 * read_control_info puts a minimum size check on top of read_beside_or_here, and both work through
 * the shared download_options.
 */
#include "nand/control_info.h"

#include <cstdio>
#include <cstdlib>

#include "exe_folder.h"
#include "files.h"
#include "options.h"

namespace {

constexpr size_t path_buffer_bytes = 1024;

} // namespace

uint8_t* read_beside_or_here(const char* name, int32_t* length, bool print_exe_path) {
    char beside[path_buffer_bytes];
    char exe_path[path_buffer_bytes];
    bool have_beside = path_beside_executable(name, beside, sizeof beside, exe_path, sizeof exe_path);
    if (print_exe_path)
        std::printf("exe path %s\n\r", exe_path);

    // fw_file still holds this name on return, so a caller that needs its previous value must save
    // it first.
    download_options.fw_file = name;
    uint8_t* bytes = read_fw_file(name, length);
    if (bytes != nullptr)
        return bytes;
    std::printf("read %s return NULL fw_buf, use default !!!\n\r", name);

    // Without the executable's folder there is no second place to look.
    if (have_beside)
        bytes = read_fw_file(beside, length);
    if (bytes == nullptr)
        std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", have_beside ? beside : name);
    return bytes;
}

uint8_t* read_control_info(int32_t* length) {
    int32_t got = 0;
    uint8_t* bytes = read_beside_or_here(control_info_name, &got, true);
    if (bytes == nullptr)
        return nullptr;
    // Both control pages must come from the file: a short one would leave page 1 half invented.
    if (got < control_info_bytes) {
        // 4095 bytes are refused here and 4096 pass; length stays untouched on this path.
        std::printf("%s is %d bytes, fewer than the %d of two control pages\n\r", control_info_name, got,
                    control_info_bytes);
        std::free(bytes);
        // Cleared along with the free so that the shared options keep no pointer to released
        // memory.
        download_options.fw_buf = nullptr;
        return nullptr;
    }
    *length = got;
    return bytes;
}

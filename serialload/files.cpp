#include "files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "platform/platform.h"

uint8_t* read_fw_file(const char* name, int32_t* length) {
    if (name == nullptr)
        return nullptr;
    // A folder or a FIFO has no file's bytes to give: it fails as a missing file does, at once, not later
    // as an allocation or never.
    FILE* file = platform_open_for_reading(name);
    if (file == nullptr) {
        printf("%s : %s open fail\n\r", "read_fw_file", name);
        return nullptr;
    }

    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
        if (std::fseek(file, 0, SEEK_SET) != 0)
            size = -1;
    }
    // One malloc'd block indexed by a signed 32-bit count: anything the count cannot hold is refused
    // here rather than read short.
    uint8_t* buffer = nullptr;
    if (size >= 0 && size <= INT32_MAX)
        buffer = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    download_options.fw_buf = buffer;
    if (buffer == nullptr) {
        printf("%s : malloc fail\n\r", "read_fw_file");
        std::fclose(file);
        return nullptr;
    }

    const auto total = static_cast<int32_t>(size);
    int32_t sum = 0;
    while (sum < total) {
        size_t got = std::fread(buffer + sum, 1, static_cast<size_t>(total - sum), file);
        if (got == 0) {
            // The file shrank under us or the read failed: a partial image must never be used.
            std::free(buffer);
            download_options.fw_buf = nullptr;
            std::fclose(file);
            return nullptr;
        }
        sum += static_cast<int32_t>(got);
    }
    *length = sum;
    std::fclose(file);
    return buffer;
}

int append_to_file(const char* name, const uint8_t* data, int32_t length) {
    if (name == nullptr || length < 0)
        return -1;
    FILE* file = std::fopen(name, "ab");
    if (file == nullptr)
        return -1;
    size_t want = static_cast<size_t>(length);
    size_t written = want > 0 ? std::fwrite(data, 1, want, file) : 0;
    // The stream buffers: a full disk may only show when the buffer is flushed on close.
    bool closed = std::fclose(file) == 0;
    return written == want && closed ? 0 : -1;
}

#include "nand/page_dump.h"

#include <cstdio>

#include "files.h"
#include "nand/device.h"
#include "nand/formats.h"
#include "options.h"

namespace {

constexpr int64_t last_device_page = int64_t{nand_blocks} * nand_pages_per_block - 1;
const char* const dump_file = "flash_log.bin";

} // namespace

int nand_dump_blocks(int32_t block_os, int32_t block_e) {
    std::printf("Nyx5 nand flash dump\n\r");
    std::printf("start block is %d\n\r", block_os);
    std::printf("end block is %d\n\r", block_e);
    download_options.log_file = dump_file;
    std::printf("Dump %s\n\r", dump_file);

    int64_t first = int64_t{block_os} * nand_pages_per_block;
    int64_t last = int64_t{block_e} * nand_pages_per_block;
    // An empty range asks for nothing of the device, wherever it lies.
    if (first > last)
        return 0;
    if (first < 0 || last < 0 || first > last_device_page || last > last_device_page) {
        std::printf("dump blocks %d to %d lie outside the device\n\r", block_os, block_e);
        return -1;
    }
    uint8_t page[nand_page_transfer];
    for (int64_t p = first; p <= last; ++p) {
        int32_t page_number = static_cast<int32_t>(p);
        if (nand_read_page(download_options.port_handle, page, page_number) != nand_page_transfer) {
            std::printf("page %d read fail, dump stopped\n\r", page_number);
            return -1;
        }
        if (append_to_file(dump_file, page, nand_page_data) != 0) {
            std::printf("%s write fail, dump stopped\n\r", dump_file);
            return -1;
        }
    }
    return 0;
}

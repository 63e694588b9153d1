#include "nand/normal_download.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "nand/control_info.h"
#include "nand/device.h"
#include "nand/formats.h"
#include "nand/image_parts.h"
#include "nand/part_writer.h"
#include "options.h"

namespace {

constexpr int32_t control_info_last_block = 5;
constexpr int32_t table_first_block = 16;
constexpr int32_t table_last_block = 23;

// The part walk knows nothing of ports; every part goes to the run's one port.
int write_part_to_device(const uint8_t* data, int32_t length, const uint8_t type_id[2]) {
    return nand_load_image_block(download_options.port_handle, data, length, type_id);
}

// Clears the shared pointer first when it refers to the same buffer, so that download_options is
// not left pointing at freed memory.
void release(uint8_t* buffer) {
    if (download_options.fw_buf == buffer)
        download_options.fw_buf = nullptr;
    std::free(buffer);
}

constexpr int32_t device_answers = -1;

// Pages 0 and 1 of the first two blocks of 0-5 that take them. The block at which the device stopped
// answering, or device_answers: a silent board would otherwise have every block failed and marked.
int32_t place_control_info(const uint8_t page_a[2052], const uint8_t page_b[2052]) {
    uint8_t read_back[nand_page_transfer];
    int good_copies = 0;
    for (int32_t c = 0; c <= control_info_last_block && good_copies < 2; ++c) {
        int32_t first_page = c * nand_pages_per_block;
        bool failed = false;
        nand_write_page(download_options.port_handle, page_a, first_page);
        nand_write_page(download_options.port_handle, page_b, first_page + 1);
        for (int32_t p = 0; p < 2; ++p) {
            bool verified = nand_verify_page(first_page + p, p == 0 ? page_a : page_b, read_back);
            if (nand_device_silent())
                return c;
            if (!verified) {
                std::printf("%s, block %d write fail! \n\r", "nand_flash_normal_write", c);
                failed = true;
                nand_mark_bad_block(c, read_back);
            }
        }
        if (!failed)
            ++good_copies;
    }
    return device_answers;
}

// Every good table block starts empty; a marked one is left alone. The block at which the device
// stopped answering (reads that never came would make every table block look marked), or
// device_answers.
int32_t clear_table_area() {
    uint8_t page[nand_page_transfer];
    for (int32_t t = table_first_block; t <= table_last_block; ++t) {
        nand_read_page(download_options.port_handle, page, t * nand_pages_per_block);
        if (nand_device_silent())
            return t;
        if (page[nand_page_data] == 0xFF) {
            // A table block that keeps its old page would hand stale records to the part writer.
            if (nand_erase_block(download_options.port_handle, t) != 0)
                refuse_table_block(t);
        } else {
            std::printf("data[%d] 0x%x \n\r", t, page[nand_page_data]);
            std::printf("Block %d is bad block!\n\r", t);
        }
    }
    return device_answers;
}

} // namespace

int nand_flash_normal_write() {
    const char* image_name = download_options.fw_file;
    download_options.block_w_nmb = download_options.block_part_start;
    std::printf("Nyx5 nand flash normal write\n\r");

    int32_t control_info_length = 0;
    uint8_t* control_info = read_control_info(&control_info_length);
    if (control_info == nullptr)
        return -1;

    uint16_t crc = crc16_calc(control_info, nand_page_data);
    std::printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
    uint8_t page_a[nand_page_transfer];
    uint8_t page_b[nand_page_transfer];
    std::memcpy(page_a, control_info, nand_page_data);
    std::memcpy(page_b, control_info + nand_page_data, nand_page_data);
    release(control_info);
    // Page 1 carries page 0's CRC too.
    set_spare_head(page_a + nand_page_data, spare_control_info, crc);
    set_spare_head(page_b + nand_page_data, spare_control_info, crc);

    int32_t lost_at = place_control_info(page_a, page_b);
    if (lost_at != device_answers)
        return nand_stop_on_silent_device("nand_flash_normal_write", lost_at);
    std::printf("flash_control_info done for download \n\r");

    lost_at = clear_table_area();
    if (lost_at != device_answers)
        return nand_stop_on_silent_device("nand_flash_normal_write", lost_at);

    download_options.fw_file = image_name;
    int32_t image_length = 0;
    uint8_t* image = read_fw_file(image_name, &image_length);
    if (image == nullptr) {
        std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", image_name);
        return -1;
    }
    std::printf("%s length = %d \n\r", image_name, image_length);

    download_options.block_w_nmb = download_options.block_part_start;
    int walked = load_image_parts(image, image_length, write_part_to_device);
    release(image);
    if (walked == -1)
        return -1;
    if (nand_partition_table_copy() == -1)
        return -1;
    return 0;
}

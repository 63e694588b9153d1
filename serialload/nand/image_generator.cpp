/*
 * Builds a whole device image in memory and appends it to a file. nand_generate_image fills the
 * buffer with the erased value, places the control pages, hands nand_generate_image_block to the
 * part walker, and then places the recovery file with that same writer. The steps share
 * block_image_buffer and the write position block_w_nmb in download_options, so the buffer must
 * exist and the position be set before the writer runs. The recovery step comes after the parts
 * because it clears the table area and starts a new table. Failures free the buffer and append
 * nothing.
 */
#include "nand/image_generator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "nand/control_info.h"
#include "nand/formats.h"
#include "nand/image_parts.h"
#include "options.h"

namespace {

constexpr int32_t table_block = 16;
constexpr int32_t table_copy_block = 17;
constexpr int32_t table_area_first = 16;
constexpr int32_t table_area_blocks = 8;
constexpr int32_t boot_recover_first_block = 1;
// boot_recover.bin must end before the table area.
constexpr int32_t boot_recover_max_blocks = table_area_first - boot_recover_first_block;
// Low byte first: 0xC5 goes into the spare of the data pages and record byte 4, 0xD1 into record
// byte 5.
constexpr uint8_t boot_1_type_id[2] = {0xC5, 0xD1};

// Scratch space for update_image_table. It is static storage, so two calls must not overlap.
uint8_t block_buffer[nand_block_bytes];

uint8_t* image_block(int32_t block) {
    return download_options.block_image_buffer + static_cast<int64_t>(block) * nand_block_bytes;
}

uint8_t* image_page(int32_t block, int32_t page) {
    // Page 1 of block 1 starts at 135168 + 2112 = 137280.
    return image_block(block) + page * nand_page_bytes;
}

// Both pages carry the CRC of page 0's data, as the device flow writes them.
void place_control_info(const uint8_t* control_info) {
    // The source must hold 4096 bytes, which read_control_info has checked.
    uint16_t crc = crc16_calc(control_info, nand_page_data);
    std::printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
    for (int32_t block = 0; block < 2; ++block) {
        for (int32_t page = 0; page < 2; ++page) {
            uint8_t* at = image_page(block, page);
            std::memcpy(at, control_info + page * nand_page_data, nand_page_data);
            // The whole spare is erased first, as set_spare_head fills just its first four bytes.
            std::memset(at + nand_page_data, 0xFF, nand_page_spare);
            set_spare_head(at + nand_page_data, spare_control_info, crc);
        }
    }
    std::printf("flash_control_info done for copy \n\r");
}

// The table's source is image block 16 as it stands; the result goes to blocks 16 and 17 only.
void update_image_table(const uint8_t* record) {
    std::memcpy(block_buffer, image_block(table_block), sizeof block_buffer);
    // The record goes into page 0; the other pages of the block are carried along unchanged.
    add_table_record(block_buffer, record);
    std::memcpy(image_block(table_block), block_buffer, sizeof block_buffer);
    // Block 17 is overwritten as a whole, so the two copies are identical after each record.
    std::memcpy(image_block(table_copy_block), block_buffer, sizeof block_buffer);
    std::printf("update partition_table done \n\r");
}

void release(uint8_t* bytes) {
    // fw_buf may refer to this same buffer; clearing it first leaves no stale pointer in the
    // options. A different buffer held there is left alone.
    if (bytes == download_options.fw_buf)
        download_options.fw_buf = nullptr;
    std::free(bytes);
}

void discard_image() {
    std::free(download_options.block_image_buffer);
    download_options.block_image_buffer = nullptr;
}

// Blocks 16 to 23 are wiped and the table made again for boot_recover.bin alone.
int place_boot_recover() {
    int32_t length = 0;
    uint8_t* boot_recover = read_beside_or_here(boot_recover_name, &length, false);
    if (boot_recover == nullptr)
        return -1;
    // 15 blocks hold 1966080 bytes; one byte more needs a 16th block and would run into the table.
    if (ceil_div(ceil_div(length, nand_page_data), nand_pages_per_block) > boot_recover_max_blocks) {
        std::printf("%s is %d bytes, more than the %d that blocks %d to %d hold\n\r", boot_recover_name,
                    length, boot_recover_max_blocks * nand_block_data, boot_recover_first_block,
                    boot_recover_first_block + boot_recover_max_blocks - 1);
        release(boot_recover);
        return -1;
    }
    // Must come before the writer runs: with the area erased, the first record goes into slot 0 of
    // a blank page.
    std::memset(image_block(table_area_first), 0xFF,
                static_cast<size_t>(table_area_blocks) * nand_block_bytes);
    std::printf("type_id = 0x%x 0x%x\n\r", boot_1_type_id[1], boot_1_type_id[0]);
    std::printf("boot_1 str_address = 0x%x, fw_w_imglen = %d\n\r", 0u, length);
    download_options.block_w_nmb = boot_recover_first_block;
    int placed = nand_generate_image_block(boot_recover, length, boot_1_type_id);
    // The data has been copied into the image by now, so the file buffer can go whether or not
    // placing it succeeded.
    release(boot_recover);
    return placed;
}

} // namespace

int nand_generate_image_block(const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]) {
    int32_t pages = ceil_div(fw_len, nand_page_data);
    int32_t block_w_total = ceil_div(pages, nand_pages_per_block);
    // A record lists at most 48 blocks. A part of 6422528 bytes has 3136 pages and 49 blocks, so
    // it takes two records, the second with a single entry.
    int32_t rec_w_total = ceil_div(block_w_total, partition_record_blocks);
    std::printf("fw_len = %d , block_w_total = %d, rec_w_total = %d\n\r", fw_len, block_w_total, rec_w_total);
    // An empty part succeeds without placing a block or adding a record.
    if (rec_w_total <= 0)
        return 0;

    uint8_t spare[nand_page_spare];
    uint8_t record[partition_record_bytes];
    for (int32_t r = 0; r < rec_w_total; ++r) {
        // Cleared for each record so that unused list entries read as 0xFFFF; fill_record_header
        // leaves the list alone.
        std::memset(record, 0xFF, sizeof record);
        std::memset(spare, 0xFF, sizeof spare);
        spare[1] = type_id[0];
        for (int32_t c = partition_record_blocks * r;
             c < block_w_total && c < partition_record_blocks * (r + 1); ++c) {
            int32_t& block_w_nmb = download_options.block_w_nmb;
            // Checked before each block is filled, so block_nmb must not exceed the 1024 blocks of
            // the buffer. On failure the blocks already placed remain, and it is the caller that
            // discards the image.
            if (block_w_nmb >= download_options.block_nmb) {
                std::printf("Error block_w_nmb>block_nmb %d\n\r", download_options.block_nmb);
                return -1;
            }
            fill_part_block(image_block(block_w_nmb), data, fw_len, c, spare);
            // The entry number restarts with each record: part block 48 becomes entry 0 of record
            // 1.
            set_block_list_entry(record, c - partition_record_blocks * r, static_cast<uint16_t>(block_w_nmb));
            std::printf("block_w_total=%d , block_w_done=%d , block_w_nmb=%d  \n\r", block_w_total, c,
                        block_w_nmb);
            ++block_w_nmb;
        }
        // Every record of a part carries the same block total and differs in its index r.
        fill_record_header(record, type_id[0], type_id[1], static_cast<uint16_t>(block_w_total),
                           static_cast<uint16_t>(r));
        std::printf("image download done \n\r");
        update_image_table(record);
    }
    return 0;
}

int nand_generate_image() {
    download_options_t& o = download_options;
    o.block_w_nmb = o.block_part_start;
    // Saved because read_control_info points fw_file at its own file name; it is put back before
    // the image is read.
    const char* image_name = o.fw_file;
    std::printf("Nyx5 nand flash generate image\n\r");

    o.block_image_buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(nand_device_bytes)));
    if (o.block_image_buffer == nullptr) {
        std::printf("%s : malloc fail\n\r", "nand_generate_image");
        return -1;
    }
    // Bytes that no later step writes therefore look like erased flash in the output.
    std::memset(o.block_image_buffer, 0xFF, static_cast<size_t>(nand_device_bytes));

    int32_t control_length = 0;
    uint8_t* control_info = read_control_info(&control_length);
    if (control_info == nullptr) {
        discard_image();
        return -1;
    }
    place_control_info(control_info);
    release(control_info);

    o.fw_file = image_name;
    int32_t image_length = 0;
    uint8_t* image = read_fw_file(image_name, &image_length);
    if (image == nullptr) {
        std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", image_name);
        discard_image();
        return -1;
    }
    std::printf("%s length = %d \n\r", image_name, image_length);
    o.block_w_nmb = o.block_part_start;
    int walked = load_image_parts(image, image_length, nand_generate_image_block);
    // Released before the result is examined, so success and failure both free it.
    release(image);
    // The recovery file is not even looked up when the parts have failed.
    if (walked < 0 || place_boot_recover() < 0) {
        discard_image();
        return -1;
    }

    o.log_file = generated_image_name;
    // Appending keeps what the file already holds: each successful run adds 138412032 bytes at its
    // end.
    int appended = append_to_file(o.log_file, o.block_image_buffer, static_cast<int32_t>(nand_device_bytes));
    // Freed before the result is tested, since neither outcome needs the buffer any more.
    discard_image();
    if (appended < 0) {
        std::printf("%s : %s write fail\n\r", "nand_generate_image", o.log_file);
        return -1;
    }
    return 0;
}

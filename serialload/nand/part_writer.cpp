#include "nand/part_writer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "nand/device.h"
#include "nand/formats.h"
#include "options.h"

namespace {

constexpr int32_t table_first_block = 16;
constexpr int32_t table_last_block = 23;
// The upper half of the table area; the copy step looks for its source only in the blocks below
// this one.
constexpr int32_t table_copy_first_block = 20;
constexpr int32_t table_copy_last_block = 23;

// Adds one record to the table page and writes the page into the table area until two copies hold.
int update_partition_table(serial_device* port, const uint8_t* record) {
    uint8_t page[nand_page_transfer];
    uint8_t read_back[nand_page_transfer];
    int32_t source = -1;
    // Stops at the first block that is not refused and whose first spare byte is 0xFF, which
    // leaves that block's table page in the buffer for the new record.
    for (int32_t t = table_first_block; t <= table_last_block && source < 0; ++t) {
        if (table_block_refused(t))
            continue;
        nand_read_page(port, page, t * nand_pages_per_block);
        if (page[nand_page_data] == 0xFF)
            source = t;
    }
    if (source < 0) {
        std::printf("can not find partition table !\n\r");
        return -1;
    }

    add_table_record(page, record);

    int copies = 0;
    // Starts again at block 16, so with no failures the copies land in 16 and 17; if 16 fails, 17
    // and 18 take them. A failed block is also refused, which keeps the search above from picking
    // it as the source next time.
    for (int32_t c = table_first_block; c <= table_last_block && copies < 2; ++c) {
        nand_write_page(port, page, c * nand_pages_per_block);
        if (nand_verify_page(c * nand_pages_per_block, page, read_back)) {
            ++copies;
        } else {
            // The number printed counts from the start of the table area: block 18 shows as 2.
            std::printf("%s, block %d write fail! \n\r", "nand_load_image_block", c - table_first_block);
            nand_mark_bad_block(c, read_back);
            refuse_table_block(c);
        }
    }
    std::printf("update partition_table done \n\r");
    return 0;
}

} // namespace

// Returns 0 when every block is written and recorded, and -1 when the device runs out of blocks or
// the table cannot be updated.
int nand_load_image_block(serial_device* port, const uint8_t* data, int32_t fw_len,
                          const uint8_t type_id[2]) {
    int32_t pages = ceil_div(fw_len, nand_page_data);
    // Rounded up at each level, so a part of 130 pages takes 3 blocks of 64 pages.
    int32_t block_w_total = ceil_div(pages, nand_pages_per_block);
    int32_t rec_w_total = ceil_div(block_w_total, partition_record_blocks);
    std::printf("fw_len = %d , block_w_total = %d, rec_w_total = %d\n\r", fw_len, block_w_total, rec_w_total);
    // An empty part succeeds without touching the device or the table.
    if (rec_w_total <= 0)
        return 0;

    std::vector<uint8_t> block(nand_block_bytes);
    uint8_t read_back[nand_page_transfer];
    uint8_t spare[nand_page_spare];
    std::memset(spare, 0xFF, sizeof spare);
    spare[1] = type_id[0];

    for (int32_t r = 0; r < rec_w_total; ++r) {
        uint8_t record[partition_record_bytes];
        // Entries that stay unused read as 0xFFFF, which the block list scan of the partial
        // rewrite ignores as out of range.
        std::memset(record, 0xFF, sizeof record);
        // b counts the data blocks of the whole part, while i counts the entries of this record.
        int32_t b = r * partition_record_blocks;
        int i = 0;
        while (i < partition_record_blocks && b < block_w_total) {
            // A reference into the shared options, so that the increment below outlives this call.
            int32_t& block_w_nmb = download_options.block_w_nmb;
            // Checked before every attempt, including the ones that repeat data after a failed
            // block.
            if (block_w_nmb >= download_options.block_nmb) {
                std::printf("Error block_w_nmb>block_nmb %d\n\r", download_options.block_nmb);
                return -1;
            }
            fill_part_block(block.data(), data, fw_len, b, spare);
            nand_write_block(port, block.data(), block_w_nmb);
            if (nand_verify_block(block_w_nmb, block.data(), read_back)) {
                set_block_list_entry(record, i, static_cast<uint16_t>(block_w_nmb));
                std::printf("block_w_total=%d , block_w_done=%d , block_w_nmb=%d  \n\r", block_w_total, b,
                            block_w_nmb);
                ++i;
                ++b;
            } else {
                // A failed part block is only skipped: the next block takes the same data.
                std::printf("%s, block %d write fail! \n\r", "nand_load_image_block", block_w_nmb);
                // Without this stop, a device that no longer answers would make block after block
                // look bad until the range ran out.
                if (nand_device_silent())
                    return nand_stop_on_silent_device("nand_load_image_block", block_w_nmb);
            }
            // Advances after success and failure alike, while b and i advance only on success. If
            // blocks 30 and 32 verify and 31 does not, the record lists 30 and 32 for two
            // neighbouring data blocks.
            ++block_w_nmb;
        }
        fill_record_header(record, type_id[0], type_id[1], static_cast<uint16_t>(block_w_total),
                           static_cast<uint16_t>(r));
        std::printf("image download done \n\r");
        // A record enters the table only after all its blocks have verified, so a part that breaks
        // off leaves its unfinished record unlisted.
        if (update_partition_table(port, record) != 0)
            return -1;
    }
    return 0;
}

int nand_partition_table_copy() {
    serial_device* port = download_options.port_handle;
    uint8_t page[nand_page_transfer];
    uint8_t read_back[nand_page_transfer];
    std::printf("Nyx5 nand partition_table_copy 20-23\n\r");
    bool found = false;
    for (int32_t b = table_first_block; b < table_copy_first_block && !found; ++b) {
        // A block that refused its erase or its copy may still read as an earlier download's table.
        bool refused = table_block_refused(b);
        if (!refused)
            nand_read_page(port, page, b * nand_pages_per_block);
        if (!refused && is_partition_table_page(page)) {
            std::printf("partition_table read OK, Block %d \n\r", b);
            found = true;
        } else {
            std::printf("Block %d is bad block!\n\r", b);
        }
    }
    if (!found) {
        std::printf("can not find partition table !\n\r");
        return -1;
    }
    for (int32_t c = table_copy_first_block; c <= table_copy_last_block; ++c) {
        nand_write_page(port, page, c * nand_pages_per_block);
        if (!nand_verify_page(c * nand_pages_per_block, page, read_back)) {
            std::printf("bolck %d write fail! \n\r", c);
            nand_mark_bad_block(c, read_back);
        }
    }
    std::printf("Nyx5 nand partition_table_copy done\n\r");
    return 0;
}

/*
 * Writes raw data to consecutive blocks from block_s and reads every block back. A block that
 * fails is marked bad, and its contents go to a block of the backup pool that starts at block_bs.
 * Each such pair is entered in one table page, held in memory for the run and rewritten to blocks
 * 1020 to 1023 after every replacement. The layout check must pass before anything is erased,
 * because the data, the pool and the table share one device without overlapping.
 */
#include "nand/ftl_write.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "nand/device.h"
#include "nand/formats.h"
#include "options.h"

namespace {

constexpr int32_t ftl_table_first_block = 1020;
constexpr int32_t ftl_table_last_block = 1023;
constexpr int ftl_entry_bytes = 8;
constexpr int ftl_slots = nand_page_data / ftl_entry_bytes; // slot 0 holds the header

// The lowest empty slot of the table page, or -1 when all 255 are taken.
int empty_ftl_slot(const uint8_t* table) {
    static const uint8_t empty[ftl_entry_bytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The search starts at 1 because slot 0 holds the header. A slot is free when all eight of its
    // bytes are erased.
    for (int s = 1; s < ftl_slots; ++s)
        if (std::memcmp(table + s * ftl_entry_bytes, empty, ftl_entry_bytes) == 0)
            return s;
    return -1;
}

void put_ftl_entry(uint8_t* slot, int32_t bad_block, int32_t backup_block) {
    // Block numbers are stored low byte first: bad block 100 replaced by 1000 gives 42 42 64 00 E8
    // 03 62 62.
    const uint8_t entry[ftl_entry_bytes] = {'B',
                                            'B',
                                            static_cast<uint8_t>(bad_block & 0xFF),
                                            static_cast<uint8_t>(bad_block >> 8),
                                            static_cast<uint8_t>(backup_block & 0xFF),
                                            static_cast<uint8_t>(backup_block >> 8),
                                            'b',
                                            'b'};
    std::memcpy(slot, entry, ftl_entry_bytes);
}

// Every rewrite starts again at 1020: a block marked bad by an earlier rewrite simply fails again.
void write_ftl_table(serial_device* port, const uint8_t table_page[2052]) {
    uint8_t read_back[nand_page_transfer];
    int copies = 0;
    // Tries the blocks in order until two copies have verified or the four blocks are used up.
    for (int32_t t = ftl_table_first_block; t <= ftl_table_last_block && copies < 2; ++t) {
        nand_write_page(port, table_page, t * nand_pages_per_block);
        if (nand_verify_page(t * nand_pages_per_block, table_page, read_back)) {
            ++copies;
        } else {
            // The number printed counts from 1020, so block 1021 appears as 1.
            std::printf("%s, block %d write fail! \n\r", "nand_load_ftl_block", t - ftl_table_first_block);
            nand_mark_bad_block(t, read_back);
        }
    }
    std::printf("update ftl_table done \n\r");
}

// Puts the block that failed at bad_block into the pool and records the pair. Each failed candidate
// widens the step to the next one.
int replace_block(serial_device* port, const std::vector<uint8_t>& block, int32_t bad_block,
                  int32_t* backup_cursor, uint8_t table_page[2052]) {
    // The slot is looked up first, so that a full table stops the run before a pool block is used.
    int slot = empty_ftl_slot(table_page);
    if (slot < 0) {
        std::printf("ftl_table is full, block %d can not be replaced, QZ stop !!! \n\r", bad_block);
        return -1;
    }
    uint8_t read_back[nand_page_transfer];
    for (int32_t k = 0;; ++k) {
        // Both the cursor and k grow after a failure: from 900 the candidates are 900, 902, 905
        // and 909. The next call starts with k = 0 at the cursor.
        int32_t candidate = *backup_cursor + k;
        std::printf("block %d is block_backup_w_nmb! \n\r", candidate);
        // Tested before the write, so that backup data cannot land on the table blocks.
        if (candidate >= ftl_table_first_block) {
            std::printf("All backup blocks are used, QZ stop !!! \n\r");
            return -1;
        }
        nand_write_block(port, block.data(), candidate);
        bool verified = nand_verify_block(candidate, block.data(), read_back);
        *backup_cursor = candidate + 1;
        // The cursor has already moved past this candidate, good or bad, so a later replacement
        // cannot take it again.
        if (verified) {
            put_ftl_entry(table_page + slot * ftl_entry_bytes, bad_block, candidate);
            // The table is written for each replacement and not once at the end, so earlier pairs
            // have already been sent to flash if a later block stops the run.
            write_ftl_table(port, table_page);
            return 0;
        }
        std::printf("%s, block %d write fail! \n\r", "nand_load_ftl_block", candidate);
        if (nand_device_silent())
            return nand_stop_on_silent_device("nand_load_ftl_block", candidate);
        nand_mark_bad_block(candidate, read_back);
    }
}

// The data blocks must lie below the pool, and the pool below the table blocks.
bool layout_holds(int32_t block_s, int32_t block_bs, int32_t block_w_total) {
    if (block_s < 0 || block_bs < 0) {
        std::printf("start block %d or back start block %d is negative\n\r", block_s, block_bs);
        return false;
    }
    // A pool start of exactly 1020 is accepted and means an empty pool: the first bad data block
    // then ends the run.
    if (block_bs > ftl_table_first_block) {
        std::printf("back start block %d is above block %d\n\r", block_bs, ftl_table_first_block);
        return false;
    }
    // The end of the data is exclusive: 50 blocks from 100 fill 100 to 149, so a pool start of 150
    // passes and 149 is refused. The sum is 64-bit so that it cannot overflow.
    if (block_w_total > 0 && int64_t{block_s} + block_w_total > block_bs) {
        std::printf("data blocks %d-%d reach the back start block %d\n\r", block_s,
                    block_s + block_w_total - 1, block_bs);
        return false;
    }
    return true;
}

} // namespace

int nand_load_ftl_block(serial_device* port, const uint8_t* data, int32_t fw_len, int32_t block_s,
                        int32_t block_bs) {
    // Set before the layout check, so the shared position changes even when the call is refused.
    download_options.block_w_nmb = block_s;
    // Two roundings up, bytes to pages and pages to blocks: 131073 bytes make 65 pages and 2
    // blocks.
    int32_t pages = ceil_div(fw_len, nand_page_data);
    int32_t block_w_total = ceil_div(pages, nand_pages_per_block);
    std::printf("fw_len = %d , block_w_total = %d\n\r", fw_len, block_w_total);
    if (!layout_holds(block_s, block_bs, block_w_total))
        return -1;

    // Spare bytes 0-3 of the table page stay erased: byte 0 keeps its block looking good.
    uint8_t table_page[nand_page_transfer];
    std::memset(table_page, 0xFF, sizeof table_page);
    // Any earlier table is erased even when there is no data to write. If no block fails, these
    // blocks stay erased, since the new table is sent only after a replacement.
    for (int32_t t = ftl_table_first_block; t <= ftl_table_last_block; ++t)
        nand_erase_block(port, t);
    std::printf("clear FTL table done \n\r");
    std::memcpy(table_page, "BBTTRRbb", ftl_entry_bytes);
    int32_t backup_cursor = block_bs;
    if (block_w_total <= 0)
        return 0;

    std::vector<uint8_t> block(nand_block_bytes);
    uint8_t read_back[nand_page_transfer];
    // Raw data pages carry no marker: their spare bytes stay erased.
    uint8_t erased_spare[nand_page_spare];
    std::memset(erased_spare, 0xFF, sizeof erased_spare);
    for (int32_t i = 0; i < block_w_total; ++i) {
        fill_part_block(block.data(), data, fw_len, i, erased_spare);
        int32_t& block_w_nmb = download_options.block_w_nmb;
        // The result of the write is not used: the read-back below decides whether the block is
        // good.
        nand_write_block(port, block.data(), block_w_nmb);
        if (nand_verify_block(block_w_nmb, block.data(), read_back)) {
            std::printf("block %d write sucess! \n\r", block_w_nmb);
        } else {
            std::printf("%s, block %d write fail! \n\r", "nand_load_ftl_block", block_w_nmb);
            // Checked before marking, because silence says nothing about the block and a mark
            // could not be sent anyway.
            if (nand_device_silent())
                return nand_stop_on_silent_device("nand_load_ftl_block", block_w_nmb);
            // read_back holds the page that failed, from which the mark is made.
            nand_mark_bad_block(block_w_nmb, read_back);
            if (replace_block(port, block, block_w_nmb, &backup_cursor, table_page) != 0)
                return -1;
        }
        // A replaced block still uses up its position, so data block i always belongs to block_s +
        // i and the table alone redirects it.
        ++block_w_nmb;
    }
    return 0;
}

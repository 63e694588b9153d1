// The raw NAND device as the simulator dumps it (page p at p * 2112: 2048 data bytes, then 64 spare
// bytes), and the pieces of the on-flash layout that the tests expect to find there, built from the
// layout rules alone so that a dump can be compared with them byte for byte.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

constexpr int nand_blocks = 1024;
constexpr int pages_per_block = 64;
constexpr size_t page_data_bytes = 2048;
constexpr size_t page_spare_bytes = 64;
constexpr size_t page_bytes = page_data_bytes + page_spare_bytes;      // 2112
constexpr size_t block_bytes = page_bytes * pages_per_block;           // 135168
constexpr size_t block_data_bytes = page_data_bytes * pages_per_block; // 131072
constexpr size_t device_bytes = block_bytes * nand_blocks;             // 138412032

// CRC-16/ARC over bytes.
uint16_t crc16_arc(const std::string& bytes);

// A whole device in memory; erased (0xFF) unless given content.
struct nand_device {
    std::string raw;

    nand_device() : raw(device_bytes, '\xFF') {}
    explicit nand_device(std::string bytes) : raw(std::move(bytes)) {}

    size_t page_at(int page) const { return size_t(page) * page_bytes; }
    std::string page_data(int page) const { return raw.substr(page_at(page), page_data_bytes); }
    std::string spare(int page) const {
        return raw.substr(page_at(page) + page_data_bytes, page_spare_bytes);
    }
    std::string block(int b) const { return raw.substr(size_t(b) * block_bytes, block_bytes); }
    // Bytes [first_block, end_block) of the device.
    std::string blocks(int first_block, int end_block) const {
        return raw.substr(size_t(first_block) * block_bytes, size_t(end_block - first_block) * block_bytes);
    }

    void erase_block(int b) { raw.replace(size_t(b) * block_bytes, block_bytes, block_bytes, '\xFF'); }
    // What a single-page write leaves: 2048 data bytes and spare bytes 0-3; spare 4-63 keep their value.
    void write_page_with_spare4(int page, const std::string& data, const std::string& spare4);
    // A whole page, all 64 spare bytes.
    void write_full_page(int page, const std::string& data, const std::string& spare64);
};

// Reads a dump file; an empty device (raw.size() 0) when it is missing or has the wrong size.
nand_device load_device(const std::string& path);

// Where a and b first differ, as "block B page P data|spare byte N: got 0x.., want 0x..", or "".
std::string first_difference(const nand_device& got, const nand_device& want);
// The same over bytes [first_block, end_block) only.
std::string first_difference_in(const nand_device& got, const nand_device& want, int first_block,
                                int end_block);

// Spare bytes 0-3 of the two control-information pages and the table page.
std::string control_info_spare4(const std::string& control_info);
std::string table_spare4(const std::string& table_data);

// Pages 0 and 1 of each block as the download writes them (single-page writes).
void put_control_info(nand_device& dev, const std::string& control_info, const std::vector<int>& blocks);

// One part as a part writer places it, and the device blocks it ended in.
struct placed_part {
    uint16_t type_id;
    std::string bytes;
    std::vector<int> blocks;
};

// Fills the part's blocks: pages holding part bytes carry FF typeLow FF FF and 60 x FF; the tail of the
// last data page and the pages after it are 0xFF throughout.
void put_part_block(nand_device& dev, int device_block, const std::string& part, int part_block,
                    uint16_t type_id);

// Lays the parts one after the other from first_block, each block that is in skipped consuming a
// block number without holding anything; returns the parts with their blocks.
std::vector<placed_part> lay_parts(nand_device& dev, int first_block, std::vector<placed_part> parts,
                                   const std::set<int>& skipped = {});
int blocks_of(size_t part_length);

// A 128-byte partition_table_record.
std::string table_record(uint16_t type_id, int block_w_total, int record_index,
                         const std::vector<int>& blocks);
// The 2048 data bytes of a table page holding the records of parts, slot after slot.
std::string table_data(const std::vector<placed_part>& parts);

// Page 0 of each block holding the table page as the part writer and table copy write it.
void put_table(nand_device& dev, const std::vector<placed_part>& parts,
               const std::vector<int>& blocks = {16, 17, 20, 21, 22, 23});

// File block file_block of an FTL write: data pages with all spare bytes 0xFF.
void put_ftl_block(nand_device& dev, int device_block, const std::string& file, int file_block);

// A 2048-byte ftl_table page: the header and one entry per (bad, backup) pair.
std::string ftl_table_data(const std::vector<std::pair<int, int>>& replacements);

// Deterministic bytes that differ from page to page and never start with 0xFF.
std::string pattern_bytes(size_t length, uint32_t seed);

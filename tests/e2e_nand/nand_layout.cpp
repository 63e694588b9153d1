/*
 * Models a NAND device as one flat string of pages and writes the expected flash contents into it,
 * so that a simulator dump can be compared byte by byte. The put_ functions work out a page's data
 * and spare bytes and write them through nand_device. Parts go through lay_parts before put_table,
 * because table_data reads the block numbers recorded there. load_device and first_difference_in
 * handle the dump side.
 */
#include "nand_layout.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

// Bytes enter at the low end and the register shifts right, so 0xA001 is 0x8005 with its bits
// reversed. The single byte 0x01 yields 0xC0C1.
uint16_t crc16_arc(const std::string& bytes) {
    // The reflected form of polynomial 0x8005, table-less.
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// data must be exactly 2048 bytes and spare4 exactly 4: replace would otherwise resize raw and
// shift the later pages.
void nand_device::write_page_with_spare4(int page, const std::string& data, const std::string& spare4) {
    raw.replace(page_at(page), page_data_bytes, data);
    raw.replace(page_at(page) + page_data_bytes, 4, spare4);
}

void nand_device::write_full_page(int page, const std::string& data, const std::string& spare64) {
    raw.replace(page_at(page), page_data_bytes, data);
    raw.replace(page_at(page) + page_data_bytes, page_spare_bytes, spare64);
}

nand_device load_device(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string bytes = s.str();
    // A missing file reads as an empty string and a cut-short dump is dropped here, so callers
    // need to test only the size.
    if (bytes.size() != device_bytes)
        bytes.clear();
    return nand_device(std::move(bytes));
}

std::string first_difference_in(const nand_device& got, const nand_device& want, int first_block,
                                int end_block) {
    if (got.raw.size() != device_bytes)
        return "no device dump (size " + std::to_string(got.raw.size()) + ")";
    size_t begin = size_t(first_block) * block_bytes;
    size_t end = size_t(end_block) * block_bytes;
    for (size_t at = begin; at < end; ++at) {
        if (got.raw[at] == want.raw[at])
            continue;
        // Offset 141442 is page 66, byte 2050, reported as block 1 page 2 spare byte 2.
        size_t page = at / page_bytes;
        size_t in_page = at % page_bytes;
        char text[160];
        std::snprintf(text, sizeof text, "block %zu page %zu %s byte %zu: got 0x%02x, want 0x%02x",
                      page / pages_per_block, page % pages_per_block,
                      in_page < page_data_bytes ? "data" : "spare",
                      in_page < page_data_bytes ? in_page : in_page - page_data_bytes,
                      static_cast<unsigned char>(got.raw[at]), static_cast<unsigned char>(want.raw[at]));
        return text;
    }
    return "";
}

std::string first_difference(const nand_device& got, const nand_device& want) {
    return first_difference_in(got, want, 0, nand_blocks);
}

namespace {

// The initializer list keeps zero bytes, at which a C string would end.
std::string crc_spare4(uint8_t marker, const std::string& data) {
    uint16_t crc = crc16_arc(data);
    return {'\xFF', static_cast<char>(marker), static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

void put_u16(std::string& s, size_t at, int v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

} // namespace

// The CRC covers the first 2048 bytes alone; put_control_info stores the same value with the
// second page too.
std::string control_info_spare4(const std::string& control_info) {
    return crc_spare4(0xD0, control_info.substr(0, page_data_bytes));
}

std::string table_spare4(const std::string& table_data) {
    return crc_spare4(0xC4, table_data);
}

// Rounds up: 0 bytes need 0 blocks, 131072 need 1 and 131073 need 2.
int blocks_of(size_t part_length) {
    return static_cast<int>((part_length + block_data_bytes - 1) / block_data_bytes);
}

// Needs at least 4096 bytes of control information and ignores the rest. Nothing is erased first,
// so the other pages of each block keep their content.
void put_control_info(nand_device& dev, const std::string& control_info, const std::vector<int>& blocks) {
    for (int b : blocks) {
        dev.write_page_with_spare4(b * pages_per_block, control_info.substr(0, page_data_bytes),
                                   control_info_spare4(control_info));
        dev.write_page_with_spare4(b * pages_per_block + 1,
                                   control_info.substr(page_data_bytes, page_data_bytes),
                                   control_info_spare4(control_info));
    }
}

void put_table(nand_device& dev, const std::vector<placed_part>& parts, const std::vector<int>& blocks) {
    std::string table = table_data(parts);
    for (int b : blocks)
        dev.write_page_with_spare4(b * pages_per_block, table, table_spare4(table));
}

namespace {

void put_block(nand_device& dev, int device_block, const std::string& part, int part_block,
               const std::string& spare) {
    dev.erase_block(device_block);
    for (int j = 0; j < pages_per_block; ++j) {
        // Block 1 of a part starts at 64 * 2048 = 131072. A 134072-byte part has 3000 bytes left
        // there: one full page, then 952 bytes padded with 1096 of 0xFF.
        size_t offset = (size_t(part_block) * pages_per_block + j) * page_data_bytes;
        if (offset >= part.size())
            break;
        std::string data = part.substr(offset, page_data_bytes);
        data.resize(page_data_bytes, '\xFF');
        dev.write_full_page(device_block * pages_per_block + j, data, spare);
    }
}

} // namespace

void put_part_block(nand_device& dev, int device_block, const std::string& part, int part_block,
                    uint16_t type_id) {
    std::string spare(page_spare_bytes, '\xFF');
    spare[1] = static_cast<char>(type_id & 0xFF);
    put_block(dev, device_block, part, part_block, spare);
}

void put_ftl_block(nand_device& dev, int device_block, const std::string& file, int file_block) {
    put_block(dev, device_block, file, file_block, std::string(page_spare_bytes, '\xFF'));
}

// next runs on across parts, so no two parts share a block. From block 24 with 25 skipped, a
// two-block part gets 24 and 26; an empty part takes none.
std::vector<placed_part> lay_parts(nand_device& dev, int first_block, std::vector<placed_part> parts,
                                   const std::set<int>& skipped) {
    int next = first_block;
    for (placed_part& p : parts) {
        p.blocks.clear();
        for (int b = 0; b < blocks_of(p.bytes.size()); ++b) {
            while (skipped.count(next))
                ++next;
            put_part_block(dev, next, p.bytes, b, p.type_id);
            p.blocks.push_back(next++);
        }
    }
    return parts;
}

// Takes at most 48 block numbers: they start at byte 32, and 32 + 48 * 2 fills the 128 bytes.
// Unused slots stay 0xFFFF.
std::string table_record(uint16_t type_id, int block_w_total, int record_index,
                         const std::vector<int>& blocks) {
    std::string r(128, '\xFF');
    r[0] = '\x87';
    r[1] = '\xFF';
    r[2] = '\x35';
    r[3] = '\xFF';
    put_u16(r, 4, type_id);
    put_u16(r, 6, block_w_total);
    put_u16(r, 8, record_index);
    for (size_t i = 0; i < blocks.size(); ++i)
        put_u16(r, 32 + 2 * i, blocks[i]);
    return r;
}

std::string table_data(const std::vector<placed_part>& parts) {
    std::string page;
    for (const placed_part& p : parts) {
        int total = static_cast<int>(p.blocks.size());
        // A part of 100 blocks takes three records listing 48, 48 and 4 blocks, each carrying the
        // total 100.
        for (int r = 0; r * 48 < total; ++r) {
            std::vector<int> listed(p.blocks.begin() + r * 48,
                                    p.blocks.begin() + std::min(total, (r + 1) * 48));
            page += table_record(p.type_id, total, r, listed);
        }
    }
    // The CRC in table_spare4 covers this padding too. Sixteen records fill the page, and resize
    // cuts off any beyond that.
    page.resize(page_data_bytes, '\xFF');
    return page;
}

std::string ftl_table_data(const std::vector<std::pair<int, int>>& replacements) {
    std::string page = "BBTTRRbb";
    for (auto [bad, backup] : replacements) {
        // The dots are overwritten by the two numbers: (101, 900) puts the bytes 65 00 84 03
        // between the markers.
        std::string entry = "BB....bb";
        put_u16(entry, 2, bad);
        put_u16(entry, 4, backup);
        page += entry;
    }
    page.resize(page_data_bytes, '\xFF');
    return page;
}

std::string pattern_bytes(size_t length, uint32_t seed) {
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // The low byte of x repeats every 256 steps, which would make the pages alike, so bits 16
        // to 23 are taken.
        s[i] = static_cast<char>(x >> 16);
    }
    // Gives 0x40 to 0x5F, for example 0x47 for seed 7, so the start cannot be taken for erased
    // flash.
    if (length > 0)
        s[0] = static_cast<char>(0x40 + seed % 32);
    return s;
}

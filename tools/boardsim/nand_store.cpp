// The NAND part: held sparsely, a block takes memory only once something has been written into it
// since its last erase, so a 132 MiB device costs almost nothing in a unit test.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board_state.h"

namespace boardsim {

namespace {

// Null means an ordinary block. Otherwise the pointer leads into the configuration's own map.
const bad_block_kind* bad_kind(const board_state& s, uint32_t block) {
    auto it = s.cfg.bad_blocks.find(static_cast<int>(block));
    return it == s.cfg.bad_blocks.end() ? nullptr : &it->second;
}

// A first write creates the entry and fills the whole block with 0xFF. Entries therefore have full
// size, which the copies at in_block and nand_dump rely on.
std::vector<uint8_t>& block_for_write(board_state& s, uint32_t block) {
    auto& b = s.nand[block];
    if (b.empty())
        b.assign(nand_block_bytes, 0xFF);
    return b;
}

// Calls f(block, offset in block, offset in request, count) for each block the range touches,
// after clipping the range to the device.
template <typename F> void for_each_block(uint64_t offset, size_t n, F f) {
    if (offset >= nand_device_bytes)
        return;
    uint64_t end = std::min<uint64_t>(offset + n, nand_device_bytes);
    uint64_t at = offset;
    // A request for 300 bytes at 135000 gives two calls: 168 bytes at the end of block 0, then 132
    // at the start of block 1 with a request offset of 168.
    while (at < end) {
        uint32_t block = static_cast<uint32_t>(at / nand_block_bytes);
        uint32_t in_block = static_cast<uint32_t>(at % nand_block_bytes);
        size_t count = static_cast<size_t>(std::min<uint64_t>(nand_block_bytes - in_block, end - at));
        f(block, in_block, static_cast<size_t>(at - offset), count);
        at += count;
    }
}

} // namespace

// Filling with 0xFF first covers both blocks that are not held and any part of the request past
// the device.
void nand_read_raw(const board_state& s, uint64_t offset, uint8_t* out, size_t n) {
    std::memset(out, 0xFF, n);
    for_each_block(offset, n, [&](uint32_t block, uint32_t in_block, size_t at, size_t count) {
        auto it = s.nand.find(block);
        if (it != s.nand.end())
            std::memcpy(out + at, it->second.data() + in_block, count);
    });
}

// Bad block kinds play no part here, so even a stuck block takes the data.
void nand_write_raw_bytes(board_state& s, uint64_t offset, const uint8_t* data, size_t n) {
    for_each_block(offset, n, [&](uint32_t block, uint32_t in_block, size_t at, size_t count) {
        std::memcpy(block_for_write(s, block).data() + in_block, data + at, count);
    });
}

void nand_program(board_state& s, uint64_t offset, const uint8_t* data, size_t n) {
    for_each_block(offset, n, [&](uint32_t block, uint32_t in_block, size_t at, size_t count) {
        const bad_block_kind* kind = bad_kind(s, block);
        if (kind && (*kind == bad_block_kind::stuck || *kind == bad_block_kind::frozen))
            return;
        std::memcpy(block_for_write(s, block).data() + in_block, data + at, count);
    });
}

bool nand_erase(board_state& s, uint32_t block) {
    if (block >= nand_block_count)
        return false;
    const bad_block_kind* kind = bad_kind(s, block);
    if (kind && (*kind == bad_block_kind::noerase || *kind == bad_block_kind::frozen))
        return false;
    s.nand.erase(block);
    return true;
}

std::vector<uint8_t> nand_page_reply(const board_state& s, uint32_t page, uint32_t length) {
    if (page >= nand_block_count * nand_pages_per_block)
        return {};
    std::vector<uint8_t> bytes(std::min(length, nand_page_bytes));
    nand_read_raw(s, uint64_t(page) * nand_page_bytes, bytes.data(), bytes.size());
    const bad_block_kind* kind = bad_kind(s, page / nand_pages_per_block);
    if (kind && *kind == bad_block_kind::corrupt && !bytes.empty())
        bytes[0] ^= 0xFF;
    // The last of the four spare bytes that travel with a page: only a comparison that takes all of
    // them in sees the change.
    constexpr size_t last_spare_byte = nand_page_transfer_bytes - 1;
    if (kind && *kind == bad_block_kind::corrupt_spare && bytes.size() > last_spare_byte)
        bytes[last_spare_byte] ^= 0xFF;
    return bytes;
}

bool nand_dump(const board_state& s, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // One buffer stands in for the blocks not held, so the dump has the full 138412032 bytes.
    static const std::vector<uint8_t> erased(nand_block_bytes, 0xFF);
    bool ok = true;
    for (uint32_t block = 0; block < nand_block_count && ok; ++block) {
        auto it = s.nand.find(block);
        const std::vector<uint8_t>& bytes = it == s.nand.end() ? erased : it->second;
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    // Closing comes first so that it happens even after a failed write; its result also catches
    // data that could not be flushed.
    return std::fclose(f) == 0 && ok;
}

} // namespace boardsim

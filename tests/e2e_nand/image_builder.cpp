/*
 * Builds flash images for the tests as strings and predicts what a download of them leaves on the
 * NAND device. One table ties each part kind to its descriptor offset and type id, and its row
 * order doubles as the walk order, so build_image and walk_order both depend on it.
 * downloaded_device chains the prediction: walk_order sorts the parts, lay_parts gives them blocks
 * and put_table records those blocks.
 */
#include "image_builder.h"

#include <algorithm>

namespace {

struct kind_row {
    part_kind kind;
    uint32_t descriptor;
    uint16_t type_id;
    bool short_descriptor;
};

// In the order of the walk.
const kind_row kind_rows[] = {
    {part_kind::certificate_1, 0x0030, 0xE9C2, true}, {part_kind::certificate_2, 0x0040, 0xE1C3, true},
    {part_kind::isp_iq_data, 0x20A0, 0x89CE, false},  {part_kind::boot_1, 0x2020, 0xD1C5, false},
    {part_kind::boot_2, 0x2040, 0xC9C6, false},       {part_kind::firmware_1, 0x2060, 0xC1C7, false},
    {part_kind::firmware_2, 0x2080, 0xB9C8, false},   {part_kind::nn, 0x20C0, 0x81CF, false},
    {part_kind::other_fw, 0x2100, 0xA1D9, false},
};

const kind_row& row_of(part_kind kind) {
    return *std::find_if(std::begin(kind_rows), std::end(kind_rows),
                         [&](const kind_row& r) { return r.kind == kind; });
}

// Other FW has to stay the last row: its slot number is added to the row index, so slot 5 sorts at
// 8 + 5 = 13 and cannot collide with another kind.
int walk_position(const image_part& p) {
    int at = static_cast<int>(&row_of(p.kind) - kind_rows);
    return p.kind == part_kind::other_fw ? at + p.other_slot : at;
}

void put_le(std::string& s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Overwrites bytes 0x2E0 to 0x2E3 without growing the string, so part needs at least 0x2E4 bytes.
std::string with_body_length(std::string part, uint32_t body_length) {
    put_le(part, 0x2E0, body_length, 4);
    return part;
}

} // namespace

uint16_t kind_type_id(part_kind kind) {
    return row_of(kind).type_id;
}

std::string build_image(const std::vector<image_part>& parts, size_t min_length) {
    // min_length must reach past the descriptors, since put_le does not extend the string; the
    // default 0x2200 covers Other FW slot 7, whose last byte is at 0x21EF.
    size_t length = min_length;
    for (const image_part& p : parts)
        if (!p.bytes.empty())
            length = std::max(length, size_t(p.str_address) + p.bytes.size());
    std::string image(length, '\xFF');
    for (const image_part& p : parts) {
        const kind_row& row = row_of(p.kind);
        // Slot 5 gives 0x2100 + 5 * 0x20 = 0x21A0.
        size_t d = row.descriptor + (p.kind == part_kind::other_fw ? 0x20 * size_t(p.other_slot) : 0);
        uint32_t fw_w_len = p.fw_w_len ? p.fw_w_len : static_cast<uint32_t>(p.bytes.size());
        uint16_t type_id = p.type_id >= 0 ? static_cast<uint16_t>(p.type_id) : row.type_id;
        put_le(image, d, p.str_address, 4);
        // A short descriptor has a 16-bit length; bytes d + 6 and d + 7 keep their 0xFF.
        put_le(image, d + 4, fw_w_len, row.short_descriptor ? 2 : 4);
        put_le(image, d + 8, type_id, 2);
        image[d + 15] = static_cast<char>(p.valid_flag);
        if (!p.bytes.empty())
            image.replace(p.str_address, p.bytes.size(), p.bytes);
    }
    return image;
}

std::vector<placed_part> walk_order(const std::vector<image_part>& parts) {
    std::vector<image_part> sorted = parts;
    std::stable_sort(sorted.begin(), sorted.end(), [](const image_part& a, const image_part& b) {
        return walk_position(a) < walk_position(b);
    });
    std::vector<placed_part> placed;
    for (const image_part& p : sorted) {
        // Such a part still has its descriptor and bytes in the image, but the expected layout
        // leaves it out.
        if (p.valid_flag != 1)
            continue;
        uint16_t type_id = p.type_id >= 0 ? static_cast<uint16_t>(p.type_id) : kind_type_id(p.kind);
        // The block count later follows from bytes, not from fw_w_len; lay_parts fills in the
        // empty list.
        placed.push_back({type_id, p.bytes, {}});
    }
    return placed;
}

std::string vxm_part(size_t length, bool flag_pair_set, uint32_t seed) {
    std::string part = pattern_bytes(length, seed);
    part.replace(0, 3, "VXM");
    // Pair 3, at 0x60 and 0x61, becomes 1, 1 when the flag is asked for; the other seven stay 0,
    // 1.
    for (size_t k = 1; k <= 8; ++k) {
        // A lone 1 in a pair does not set it.
        part[0x20 * k] = k == 3 && flag_pair_set ? '\x01' : '\x00';
        part[0x20 * k + 1] = '\x01';
    }
    // length must be at least 4096, or the unsigned subtraction wraps; 7096 gives 3000.
    return with_body_length(part, flag_pair_set ? 0 : static_cast<uint32_t>(length - 4096));
}

std::string nn_part(size_t length, uint32_t seed) {
    return with_body_length(pattern_bytes(length, seed), static_cast<uint32_t>(length - 4096));
}

std::string control_info_file(uint32_t seed) {
    return pattern_bytes(4096, seed) + std::string(300, '\x5A');
}

std::vector<image_part> every_kind_parts() {
    // File order differs from walk order: Other FW first, ISP IQ Data last.
    return {
        {part_kind::other_fw, 0x3000, pattern_bytes(3000, 1), 0, 0},
        {part_kind::other_fw, 0x4000, pattern_bytes(700, 2), 0, 5},
        {part_kind::certificate_1, 0x5000, pattern_bytes(1500, 3)},
        {part_kind::certificate_2, 0x6000, pattern_bytes(2048, 4)},
        {part_kind::boot_1, 0x7000, vxm_part(7096, false, 5), 16384},
        {part_kind::boot_2, 0x9000, vxm_part(9000, true, 6)},
        {part_kind::firmware_1, 0xC000, vxm_part(134072, false, 7), 262144},
        {part_kind::firmware_2, 0x2D000, vxm_part(20000, true, 8)},
        {part_kind::nn, 0x32000, nn_part(5096, 9), 65536},
        {part_kind::isp_iq_data, 0x34000, pattern_bytes(5000, 10)},
    };
}

std::vector<image_part> small_parts() {
    return {
        {part_kind::boot_1, 0x3000, vxm_part(6000, false, 21), 8192},
        {part_kind::firmware_1, 0x5000, vxm_part(9000, false, 22), 65536},
        {part_kind::firmware_2, 0x8000, vxm_part(140000, false, 23), 262144},
    };
}

nand_device downloaded_device(const std::vector<image_part>& parts, const std::string& control_info,
                              std::vector<placed_part>* placed) {
    nand_device dev;
    put_control_info(dev, control_info, {0, 1});
    // The table lists block numbers, so it has to be built from what lay_parts returns.
    std::vector<placed_part> laid = lay_parts(dev, 24, walk_order(parts));
    put_table(dev, laid);
    if (placed)
        *placed = laid;
    return dev;
}

// Crafted image files for the part walk: the descriptor area at its fixed offsets, parts and part
// headers wherever a test puts them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

enum part_kind_index {
    certificate_1,
    certificate_2,
    isp_iq_data,
    boot_1,
    boot_2,
    firmware_1,
    firmware_2,
    nn,
    other_fw_0, // the eight Other FW descriptors follow in file order
};
inline constexpr int part_kind_count = 16;

struct part_kind_info {
    uint32_t descriptor_offset;
    uint16_t type_id;
    bool short_form; // 16-bit fw_w_len
    const char* label;
};

inline part_kind_info kind_info(int kind) {
    static const part_kind_info fixed[] = {
        {0x0030, 0xE9C2, true, "certificate_1"}, {0x0040, 0xE1C3, true, "certificate_2"},
        {0x20A0, 0x89CE, false, "ISP IQ Data"},  {0x2020, 0xD1C5, false, "boot_1"},
        {0x2040, 0xC9C6, false, "boot_2"},       {0x2060, 0xC1C7, false, "firmware_1"},
        {0x2080, 0xB9C8, false, "firmware_2"},   {0x20C0, 0x81CF, false, "NN"},
    };
    if (kind < other_fw_0)
        return fixed[kind];
    return {static_cast<uint32_t>(0x2100 + 0x20 * (kind - other_fw_0)), 0x4242, false, "Other FW"};
}

inline bool has_header(int kind) {
    return kind >= boot_1 && kind <= nn;
}

struct image_builder {
    std::vector<uint8_t> bytes;

    // Zero-filled, so every valid_flag reads 0 (absent) until a descriptor is set.
    explicit image_builder(size_t length = 0x2200) : bytes(length, 0x00) {}

    void grow(size_t length) {
        if (bytes.size() < length)
            bytes.resize(length, 0x00);
    }
    void put(size_t offset, const void* data, size_t length) {
        grow(offset + length);
        std::memcpy(bytes.data() + offset, data, length);
    }
    void put_u32(size_t offset, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        put(offset, b, 4);
    }
    void fill(size_t offset, size_t length, uint8_t value) {
        grow(offset + length);
        std::memset(bytes.data() + offset, value, length);
    }

    // Descriptor of the kind with its own type_id unless one is given.
    image_builder& descriptor(int kind, uint32_t str_address, uint32_t fw_w_len, uint8_t valid_flag = 1,
                              int type_id = -1) {
        part_kind_info k = kind_info(kind);
        uint16_t type = type_id < 0 ? k.type_id : static_cast<uint16_t>(type_id);
        size_t d = k.descriptor_offset;
        put_u32(d, str_address);
        if (k.short_form) {
            uint8_t len16[2] = {uint8_t(fw_w_len), uint8_t(fw_w_len >> 8)};
            put(d + 4, len16, 2);
        } else {
            put_u32(d + 4, fw_w_len);
        }
        uint8_t t[2] = {uint8_t(type & 0xFF), uint8_t(type >> 8)};
        put(d + 8, t, 2);
        uint8_t v = valid_flag;
        put(d + 15, &v, 1);
        return *this;
    }

    // A part header: signature, the pairs listed in set_pairs (1..8) as (1, 1), image_body_length.
    image_builder& header(uint32_t at, uint32_t image_body_length, std::vector<int> set_pairs = {},
                          const char* signature = "VXM") {
        grow(at + 0x2E4);
        put(at, signature, 3);
        for (int k : set_pairs) {
            uint8_t pair[2] = {1, 1};
            put(at + 0x20 * k, pair, 2);
        }
        put_u32(at + 0x2E0, image_body_length);
        return *this;
    }

    // Recognisable part bytes: a counter seeded by the offset, never 0xFF at the first byte.
    image_builder& body(uint32_t at, uint32_t length, uint8_t seed = 1) {
        grow(at + length);
        for (uint32_t i = 0; i < length; ++i)
            bytes[at + i] = static_cast<uint8_t>(seed + i * 7);
        return *this;
    }

    std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

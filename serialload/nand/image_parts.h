// Part descriptors and part headers of the image file, and the walk that hands each part to a writer.
#pragma once

#include <cstdint>

// data points into the image the walk was given: length bytes that lie wholly inside it, valid for as
// long as the caller keeps that image.
using part_writer_fn = int (*)(const uint8_t* data, int32_t length, const uint8_t type_id[2]);

struct part_descriptor {
    uint32_t str_address;
    uint32_t fw_w_len;
    uint8_t type_id[2]; // low byte, high byte
    uint8_t valid_flag;
};

struct part_header {
    bool signature_ok;  // "VXM"
    bool any_flag_pair; // one of the eight header_flag_pair entries set
    uint32_t image_body_length;
};

inline constexpr int32_t part_header_bytes = 0x2E4;

// The descriptor at offset (16-bit fw_w_len when short_form). False, *out untouched, when the bytes
// the walk reads of it do not lie wholly inside the image.
bool read_part_descriptor(const uint8_t* image, int32_t image_length, uint32_t offset, bool short_form,
                          part_descriptor* out);
// The fields at +0 to +9 of a 32-byte descriptor (str_address, fw_w_len, type_id), for a reader that
// does not look at valid_flag, which is left untouched. False, *out untouched, when those ten bytes do
// not lie wholly inside the image.
bool read_part_descriptor_fields(const uint8_t* image, int32_t image_length, uint32_t offset,
                                 part_descriptor* out);
// The header of the part at str_address. False when the 740 header bytes do not lie wholly inside
// the image.
bool read_part_header(const uint8_t* image, int32_t image_length, uint32_t str_address, part_header* out);

int load_image_parts(const uint8_t* image, int32_t image_length, part_writer_fn part_writer);

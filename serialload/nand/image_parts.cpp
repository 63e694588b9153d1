#include "nand/image_parts.h"

#include <cstdio>

namespace {

// The bytes 0-15 of a descriptor hold everything the walk reads of it; 0-9 hold all but valid_flag.
constexpr uint32_t descriptor_read_bytes = 16;
constexpr uint32_t descriptor_field_bytes = 10;
// The four length bytes at 0x2E0 end at 0x2E4, which is exactly part_header_bytes, so the bounds
// check in read_part_header covers them.
constexpr uint32_t body_length_offset = 0x2E0;
// Added to the body length under the firmware and NN rules too, not just for boot parts.
constexpr uint32_t boot_image_overhead = 4096;

// How a part gets its length. certificate takes the whole partition or nothing; cut_at_end
// shortens the partition at the end of the file; boot and firmware take the partition when a flag
// pair is set and otherwise the header's body length plus 4096; nn uses the body length whatever
// the flags say.
enum class length_rule { certificate, cut_at_end, boot, firmware, nn };

// One row of the walk. The texts are printf formats or plain text, so their conversions must match
// the arguments passed in size_part and load_image_parts. The two size_failure texts may be null
// only for the certificate and cut_at_end rules, which return before they are used.
struct part_kind {
    const char* label;
    uint32_t descriptor_offset;
    uint16_t type_id; // 0: not tested
    length_rule rule;
    const char* type_failure;
    const char* size_failure;   // first line, fw_w_imglen then fw_w_len
    const char* size_failure_2; // second line
    const char* taken;          // str_address then the length written
};

constexpr const char* image_size_define = "fw_w_imglen > partition table image size define!!!\n\r";

// In the order the walk takes them, which is not their order in the file.
const part_kind part_kinds[] = {
    {"certificate_1", 0x0030, 0xE9C2, length_rule::certificate, "type_id is not certificate_1\n\r", nullptr,
     nullptr, "certificate_1 str_address = 0x%x, fw_w_len = %d\n\r"},
    {"certificate_2", 0x0040, 0xE1C3, length_rule::certificate, "type_id is not certificate_2\n\r", nullptr,
     nullptr, "certificate_2 str_address = 0x%x, fw_w_len = %d\n\r"},
    {"ISP IQ Data", 0x20A0, 0x89CE, length_rule::cut_at_end, "type_id is not ISP IQ Data\n\r", nullptr,
     nullptr, "ISP IQ Data str_address = 0x%x, fw_w_len = %d\n\r"},
    {"boot_1", 0x2020, 0xD1C5, length_rule::boot, "type_id is not boot_1\n\r",
     "boot_1 fw_w_imglen = %d, fw_w_len = %d\n\r", image_size_define,
     "boot_1 str_address = 0x%x, fw_w_imglen = %d\n\r"},
    {"boot_2", 0x2040, 0xC9C6, length_rule::boot, "type_id is not boot_2\n\r",
     "boot_2 fw_w_imglen = %d, fw_w_len = %d\n\r", image_size_define,
     "boot_2 str_address = 0x%x, fw_w_imglen = %d\n\r"},
    {"firmware_1", 0x2060, 0xC1C7, length_rule::firmware, "type_id is not firmware_1\n\r",
     "FW_1 fw_w_imglen = %d, fw_w_len = %d\n\r", image_size_define,
     "firmware_1 str_address = 0x%x, fw_w_imglen = %d\n\r"},
    {"firmware_2", 0x2080, 0xB9C8, length_rule::firmware, "type_id is not firmware_2\n\r",
     "FW_2 fw_w_imglen = %d, fw_w_len = %d\n\r", image_size_define,
     "firmware_2 str_address = 0x%x, fw_w_imglen = %d\n\r"},
    {"NN", 0x20C0, 0x81CF, length_rule::nn, "type_id is not NN\n\r", "NN fw_w_imglen = %d, fw_w_len = %d\n\r",
     "fw_w_imglen > partition table NN size define!!!\n\r", "NN str_address = 0x%x, fw_w_imglen = %d\n\r"},
    {"Other FW", 0x2100, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x2120, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x2140, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x2160, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x2180, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x21A0, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x21C0, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
    {"Other FW", 0x21E0, 0, length_rule::cut_at_end, nullptr, nullptr, nullptr,
     "Other FW str_address = 0x%x, fw_w_len = %d\n\r"},
};

// Assembles the value low byte first, so neither the host's byte order nor the alignment of the
// pointer matters. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t load_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Low byte first as well: 0x34 0x12 gives 0x1234, widened to 32 bits so that it can fill fw_w_len
// directly.
uint32_t load_u16(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
}

bool inside_image(int32_t image_length, uint32_t offset, uint32_t count) {
    return image_length >= 0 && uint64_t{offset} + count <= static_cast<uint64_t>(image_length);
}

void read_fields(const uint8_t* at, bool short_form, part_descriptor* out) {
    out->str_address = load_u32(at);
    out->fw_w_len = short_form ? load_u16(at + 4) : load_u32(at + 4);
    out->type_id[0] = at[8];
    out->type_id[1] = at[9];
}

// How one descriptor came out of its length rule.
enum class sizing { taken, skipped, too_large };

// Offsets and lengths are compared as true values: a 32-bit sum must never wrap into the file.
sizing size_part(const part_kind& kind, const part_descriptor& d, const uint8_t* image, int32_t image_length,
                 uint32_t* length) {
    // The cast relies on read_part_descriptor having already refused a negative image_length.
    const uint64_t file_end = static_cast<uint64_t>(image_length);
    const uint64_t start = d.str_address;
    const uint64_t partition = d.fw_w_len;
    uint64_t written = partition;
    // *length is set just in the taken case, through the comma expression. A certificate that does
    // not fit whole is skipped rather than shortened.
    if (kind.rule == length_rule::certificate)
        return start < file_end && start + partition <= file_end ? (*length = d.fw_w_len, sizing::taken)
                                                                 : sizing::skipped;
    if (kind.rule == length_rule::cut_at_end) {
        if (start >= file_end)
            return sizing::skipped;
        *length = static_cast<uint32_t>(start + partition > file_end ? file_end - start : partition);
        return sizing::taken;
    }

    if (kind.rule != length_rule::boot && start >= file_end)
        return sizing::skipped;
    part_header header;
    // A header cut short by the end of the file leaves nothing to size the part by.
    if (!read_part_header(image, image_length, d.str_address, &header))
        return sizing::skipped;
    // Flagged parts have no usable body length here and take the partition size. If 0x30000 bytes
    // are left in the file and the partition is 0x40000, firmware is cut to 0x30000, while a boot
    // part keeps 0x40000 and is skipped by the end-of-file test below. The subtraction cannot go
    // below zero, because the header was just shown to fit after start.
    if (kind.rule != length_rule::nn && header.any_flag_pair)
        written =
            kind.rule == length_rule::firmware && file_end - start < partition ? file_end - start : partition;
    else
        written = uint64_t{header.image_body_length} + boot_image_overhead;
    // Tested before the end of the file is considered, so a header that claims more than its
    // partition stops the whole walk even if the part would also run past the file.
    if (written > partition) {
        // The line shows what a 32-bit count holds, the comparison used the true value.
        std::printf(kind.size_failure, static_cast<int>(static_cast<uint32_t>(written)),
                    static_cast<int>(d.fw_w_len));
        std::printf("%s", kind.size_failure_2);
        return sizing::too_large;
    }
    // From here on the length is at most the partition size and lies inside the file, so the
    // narrowing to 32 bits loses nothing.
    if (start + written > file_end)
        return sizing::skipped;
    *length = static_cast<uint32_t>(written);
    return sizing::taken;
}

// Reads up to three bytes of the part, so it may be called only after size_part has answered
// taken. Boot and firmware parts must open with their signature; for the other kinds a first byte
// of 0xFF, the value of erased flash, means there is no part.
bool content_ok(const part_kind& kind, const uint8_t* part) {
    if (kind.rule == length_rule::boot || kind.rule == length_rule::firmware)
        return part[0] == 'V' && part[1] == 'X' && part[2] == 'M';
    return part[0] != 0xFF;
}

} // namespace

bool read_part_descriptor(const uint8_t* image, int32_t image_length, uint32_t offset, bool short_form,
                          part_descriptor* out) {
    if (!inside_image(image_length, offset, descriptor_read_bytes))
        return false;
    read_fields(image + offset, short_form, out);
    out->valid_flag = image[offset + 15];
    return true;
}

bool read_part_descriptor_fields(const uint8_t* image, int32_t image_length, uint32_t offset,
                                 part_descriptor* out) {
    if (!inside_image(image_length, offset, descriptor_field_bytes))
        return false;
    read_fields(image + offset, false, out);
    return true;
}

bool read_part_header(const uint8_t* image, int32_t image_length, uint32_t str_address, part_header* out) {
    if (!inside_image(image_length, str_address, part_header_bytes))
        return false;
    const uint8_t* at = image + str_address;
    out->signature_ok = at[0] == 'V' && at[1] == 'X' && at[2] == 'M';
    out->any_flag_pair = false;
    for (int k = 1; k <= 8; ++k)
        out->any_flag_pair = out->any_flag_pair || (at[0x20 * k] == 1 && at[0x20 * k + 1] == 1);
    out->image_body_length = load_u32(at + body_length_offset);
    return true;
}

int load_image_parts(const uint8_t* image, int32_t image_length, part_writer_fn part_writer) {
    for (const part_kind& kind : part_kinds) {
        part_descriptor d;
        // An image too short to hold a descriptor holds no such part.
        if (!read_part_descriptor(image, image_length, kind.descriptor_offset,
                                  kind.rule == length_rule::certificate, &d))
            continue;
        if (d.valid_flag != 1)
            continue;
        std::printf("type_id = 0x%x 0x%x\n\r", d.type_id[1], d.type_id[0]);
        if (kind.type_id != 0 &&
            (d.type_id[0] != (kind.type_id & 0xFF) || d.type_id[1] != (kind.type_id >> 8))) {
            std::printf("%s", kind.type_failure);
            return -1;
        }

        uint32_t length = 0;
        sizing sized = size_part(kind, d, image, image_length, &length);
        if (sized == sizing::too_large)
            return -1;
        if (sized == sizing::skipped || !content_ok(kind, image + d.str_address))
            continue;

        // The length rules above keep the part wholly inside the image, so the writer reads it where
        // it lies: a copy would only cost a second pass over every byte, and fresh memory to hold it.
        std::printf(kind.taken, d.str_address, static_cast<int>(length));
        if (part_writer(image + d.str_address, static_cast<int32_t>(length), d.type_id) < 0)
            return -1;
    }
    return 0;
}

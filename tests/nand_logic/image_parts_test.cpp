#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "nand/image_parts.h"

namespace {

struct written_part {
    std::vector<uint8_t> data;
    uint16_t type_id;
};

std::vector<written_part> written;
int fail_on_call = -1; // 0-based writer call that returns -1
const uint8_t* image_begin = nullptr;
const uint8_t* image_end = nullptr;

int recording_writer(const uint8_t* data, int32_t length, const uint8_t type_id[2]) {
    int call = static_cast<int>(written.size());
    // The part is read where it lies: every byte handed over must be a byte of the image.
    EXPECT_GE(length, 0);
    EXPECT_TRUE(data >= image_begin && data + length <= image_end) << "part outside the image";
    written.push_back({std::vector<uint8_t>(data, data + length), uint16_t(type_id[0] | type_id[1] << 8)});
    return call == fail_on_call ? -1 : 0;
}

struct walk_result {
    int result;
    std::string out;
};

walk_result walk(const image_builder& image, int fail_on = -1) {
    written.clear();
    fail_on_call = fail_on;
    image_begin = image.bytes.data();
    image_end = image_begin + image.bytes.size();
    testing::internal::CaptureStdout();
    int result =
        load_image_parts(image.bytes.data(), static_cast<int32_t>(image.bytes.size()), recording_writer);
    return {result, testing::internal::GetCapturedStdout()};
}

// Prints the high byte first and without padding: 0xD1C5 gives "0xd1 0xc5", and 0x0108 gives "0x1
// 0x8".
std::string type_line(uint16_t type_id) {
    char line[64];
    std::snprintf(line, sizeof line, "type_id = 0x%x 0x%x\n\r", type_id >> 8, type_id & 0xFF);
    return line;
}

// Kinds with a part header report their length as fw_w_imglen, even when it was taken from the
// descriptor; the others report fw_w_len.
std::string taken_line(int kind, uint32_t str_address, uint32_t length) {
    bool imglen = has_header(kind);
    char line[128];
    std::snprintf(line, sizeof line, "%s str_address = 0x%x, %s = %u\n\r", kind_info(kind).label, str_address,
                  imglen ? "fw_w_imglen" : "fw_w_len", length);
    return line;
}

struct expected_part {
    uint16_t type_id;
    uint32_t str_address;
    uint32_t length;
};

// build is a function so that each case makes its image only when it runs. The address in parts is
// used to compare the bytes; it is not something the writer receives.
struct walk_case {
    const char* name;
    std::function<image_builder()> build;
    int result;
    std::string out;
    std::vector<expected_part> parts;
    int fail_on = -1;
};

void check_case(const walk_case& c) {
    SCOPED_TRACE(c.name);
    image_builder image = c.build();
    walk_result r = walk(image, c.fail_on);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, c.out);
    // The two ASSERTs guard the indexing and the byte compare after them. A failed one leaves only
    // this function, so the remaining cases of the table still run.
    ASSERT_EQ(written.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const expected_part& want = c.parts[i];
        EXPECT_EQ(written[i].type_id, want.type_id);
        ASSERT_EQ(written[i].data.size(), want.length);
        EXPECT_TRUE(std::equal(written[i].data.begin(), written[i].data.end(),
                               image.bytes.begin() + want.str_address));
    }
}

// Lies behind the last descriptor, which ends at 0x2200, so part bytes cannot overwrite a
// descriptor.
constexpr uint32_t part_area = 0x3000;

// Every kind present, each at its own address; the walk takes them in its own order.
image_builder every_kind_image() {
    image_builder b;
    for (int k = 0; k < part_kind_count; ++k) {
        // The step of 0x3000 is larger than the longest body, 5000 bytes, so the parts do not
        // overlap.
        uint32_t at = part_area + 0x3000 * k;
        if (k <= certificate_2) {
            b.body(at, 100).descriptor(k, at, 100);
        } else if (k == isp_iq_data || k >= other_fw_0) {
            // Other FW parts get distinct types, 0x0108 to 0x010F, so that a mix-up among the
            // eight would show.
            b.body(at, 200).descriptor(k, at, 200, 1, k >= other_fw_0 ? 0x0100 + k : -1);
        } else if (k == boot_1 || k == boot_2) {
            // body has to come before header, which it would otherwise overwrite. Its neighbouring
            // bytes differ by 7, so it cannot look like a set pair (1, 1) by chance. The length is
            // 4096 + 100 = 4196.
            b.body(at, 4196).header(at, 100).descriptor(k, at, 4196); // equal length passes
        } else if (k == firmware_1 || k == firmware_2) {
            // A set pair makes the walk use fw_w_len and ignore the body length of 0xFFFF. Pairs 1
            // and 8 are the two ends of the range that is searched.
            b.body(at, 5000).header(at, 0xFFFF, {k == firmware_1 ? 1 : 8}).descriptor(k, at, 5000);
        } else {
            // NN gets 4096 + 50 = 4146 from its header, well below the 8000 of its descriptor.
            b.body(at, 4146).header(at, 50).descriptor(k, at, 8000);
        }
    }
    return b;
}

std::string every_kind_output() {
    // The order of the walk, not of the descriptors: ISP IQ Data comes before boot_1 although its
    // descriptor lies behind that of firmware_2. lengths runs parallel to this array.
    const int order[] = {certificate_1, certificate_2, isp_iq_data, boot_1,
                         boot_2,        firmware_1,    firmware_2,  nn};
    const uint32_t lengths[] = {100, 100, 200, 4196, 4196, 5000, 5000, 4146};
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += type_line(kind_info(order[i]).type_id) +
               taken_line(order[i], part_area + 0x3000 * order[i], lengths[i]);
    for (int k = other_fw_0; k < part_kind_count; ++k)
        out += type_line(uint16_t(0x0100 + k)) + taken_line(k, part_area + 0x3000 * k, 200);
    return out;
}

std::vector<expected_part> every_kind_parts() {
    std::vector<expected_part> parts;
    const int order[] = {certificate_1, certificate_2, isp_iq_data, boot_1,
                         boot_2,        firmware_1,    firmware_2,  nn};
    const uint32_t lengths[] = {100, 100, 200, 4196, 4196, 5000, 5000, 4146};
    for (int i = 0; i < 8; ++i)
        parts.push_back({kind_info(order[i]).type_id, part_area + 0x3000 * order[i], lengths[i]});
    for (int k = other_fw_0; k < part_kind_count; ++k)
        parts.push_back({uint16_t(0x0100 + k), part_area + 0x3000 * k, 200});
    return parts;
}

TEST(image_parts, walks_present_parts_in_order_with_their_lengths) {
    const uint32_t at = part_area;
    // A result of 0 with a type line but no part means that the part was skipped. With a set pair,
    // boot_1 is skipped when its partition passes the end of the file, while firmware_1 is cut to
    // what is there. ISP IQ Data is cut too, even for a length of 0xFFFFFFFF, where 0x3000 plus
    // the length would wrap to 0x2FFF in 32 bits.
    const std::vector<walk_case> cases = {
        {"every kind present", every_kind_image, 0, every_kind_output(), every_kind_parts()},
        {"no descriptor has valid_flag 1",
         [] {
             image_builder b = every_kind_image();
             // The flag has to be exactly 1. Other values, zero or not, leave the descriptor
             // without even a type line.
             const uint8_t not_one[] = {0x00, 0x02, 0xFF};
             for (int k = 0; k < part_kind_count; ++k)
                 b.put(kind_info(k).descriptor_offset + 15, &not_one[k % 3], 1);
             return b;
         },
         0,
         "",
         {}},
        {"boot_1 without a set pair, fw_w_len just big enough",
         [=] { return image_builder().body(at, 69632).header(at, 65536).descriptor(boot_1, at, 69632); },
         0,
         type_line(0xD1C5) + taken_line(boot_1, at, 69632),
         {{0xD1C5, at, 69632}}},
        {"boot_1 with a set pair but a partition beyond the file is skipped",
         [=] { return image_builder().body(at, 5000).header(at, 1, {3}).descriptor(boot_1, at, 5001); },
         0,
         type_line(0xD1C5),
         {}},
        {"firmware_1 with a set pair is cut at the end of the file",
         [=] { return image_builder().body(at, 5000).header(at, 1, {3}).descriptor(firmware_1, at, 9000); },
         0,
         type_line(0xC1C7) + taken_line(firmware_1, at, 5000),
         {{0xC1C7, at, 5000}}},
        {"pairs (1,0) and (0,1) count as not set",
         [=] {
             image_builder b;
             // The partition is 10000 bytes and lies inside the file, so a half pair wrongly
             // counted as set would give 10000 in place of 4096 + 100 = 4196.
             b.body(at, 4196).header(at, 100).descriptor(boot_1, at, 10000).grow(at + 10000);
             const uint8_t half_pairs[] = {1, 0, 0, 1};
             b.put(at + 0x20, half_pairs, 2);
             b.put(at + 0x100, half_pairs + 2, 2);
             return b;
         },
         0,
         type_line(0xD1C5) + taken_line(boot_1, at, 4196),
         {{0xD1C5, at, 4196}}},
        {"NN ignores set pairs",
         [=] {
             // The pairs would make a boot or firmware part 9000 bytes long; NN still takes 4096 +
             // 100.
             return image_builder().body(at, 9000).header(at, 100, {1, 2}).descriptor(nn, at, 9000);
         },
         0,
         type_line(0x81CF) + taken_line(nn, at, 4196),
         {{0x81CF, at, 4196}}},
        {"ISP IQ Data 4000 bytes before the end is cut to 4000",
         [=] { return image_builder().body(at, 4000).descriptor(isp_iq_data, at, 100000); },
         0,
         type_line(0x89CE) + taken_line(isp_iq_data, at, 4000),
         {{0x89CE, at, 4000}}},
        {"ISP IQ Data whose 32-bit end would wrap is cut, not wrapped",
         [=] { return image_builder().body(at, 300).descriptor(isp_iq_data, at, 0xFFFFFFFF); },
         0,
         type_line(0x89CE) + taken_line(isp_iq_data, at, 300),
         {{0x89CE, at, 300}}},
        {"certificate length is 16 bits, bytes 6-7 are not part of it",
         [=] {
             image_builder b;
             b.body(at, 300).descriptor(certificate_1, at, 100);
             // Read as 32 bits, the length would be 0x01010064 instead of 100, and the part would
             // run to the end of the file.
             const uint8_t high[] = {0x01, 0x01};
             b.put(0x30 + 6, high, 2);
             return b;
         },
         0,
         type_line(0xE9C2) + taken_line(certificate_1, at, 100),
         {{0xE9C2, at, 100}}},
        {"Other FW with FF FF is taken as 0xFFFF",
         [=] { return image_builder().body(at, 10).descriptor(other_fw_0 + 3, at, 10, 1, 0xFFFF); },
         0,
         type_line(0xFFFF) + taken_line(other_fw_0 + 3, at, 10),
         {{0xFFFF, at, 10}}},
        {"content tests: no VXM, first byte 0xFF",
         [=] {
             image_builder b;
             // One wrong letter in the signature is enough to skip firmware_2, although its type
             // and pair are in order.
             b.body(at, 5000).header(at, 100, {1}, "VXN").descriptor(firmware_2, at, 5000);
             const int first_ff[] = {certificate_2, isp_iq_data, nn, other_fw_0 + 7};
             for (int i = 0; i < 4; ++i) {
                 uint32_t p = at + 0x2000 * (i + 1);
                 // fill comes last because body and header both write the first byte. For NN this
                 // also spoils the signature.
                 b.body(p, 5000).header(p, 100).fill(p, 1, 0xFF);
                 b.descriptor(first_ff[i], p, 5000);
             }
             return b;
         },
         0,
         type_line(0xE1C3) + type_line(0x89CE) + type_line(0xB9C8) + type_line(0x81CF) + type_line(0x4242),
         {}},
    };
    for (const walk_case& c : cases)
        check_case(c);
}

TEST(image_parts, type_failure_of_any_tested_kind_ends_the_walk) {
    // Other FW is left out as it has no type of its own to be tested against.
    for (int k = certificate_1; k <= nn; ++k) {
        part_kind_info info = kind_info(k);
        // One value has the high byte cleared, the other has the lowest bit flipped: 0xE9C2 gives
        // 0x00C2 and 0xE9C3. A test that looked at one byte only would let one of them pass.
        for (uint16_t wrong : {uint16_t(info.type_id & 0x00FF), uint16_t(info.type_id ^ 0x0001)}) {
            SCOPED_TRACE(std::string(info.label) + " " + std::to_string(wrong));
            image_builder b;
            b.body(part_area, 6000).header(part_area, 10).descriptor(k, part_area, 6000, 1, wrong);
            walk_result r = walk(b);
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.out, type_line(wrong) + "type_id is not " + info.label + "\n\r");
            // The type test comes before the writer is called, so nothing has been handed over.
            EXPECT_TRUE(written.empty());
        }
    }
}

TEST(image_parts, size_failures_print_both_lines) {
    const uint32_t at = part_area;
    const std::string image_define = "fw_w_imglen > partition table image size define!!!\n\r";
    // The length is the body length plus 4096 and must not exceed fw_w_len: 2000 gives 6096
    // against 6000. The message calls the firmware parts FW_1 and FW_2, unlike the other lines. In
    // the last case 0xFFFFF000 + 4096 prints as 0 in 32 bits, yet it must fail, so the comparison
    // cannot be made on the wrapped value.
    const std::vector<walk_case> cases = {
        {"boot_1 body 65536 in a 65536 partition",
         [=] { return image_builder().body(at, 69632).header(at, 65536).descriptor(boot_1, at, 65536); },
         -1,
         type_line(0xD1C5) + "boot_1 fw_w_imglen = 69632, fw_w_len = 65536\n\r" + image_define,
         {}},
        {"boot_2",
         [=] { return image_builder().body(at, 6000).header(at, 2000).descriptor(boot_2, at, 6000); },
         -1,
         type_line(0xC9C6) + "boot_2 fw_w_imglen = 6096, fw_w_len = 6000\n\r" + image_define,
         {}},
        {"firmware_1 is FW_1",
         [=] { return image_builder().body(at, 6000).header(at, 2000).descriptor(firmware_1, at, 6000); },
         -1,
         type_line(0xC1C7) + "FW_1 fw_w_imglen = 6096, fw_w_len = 6000\n\r" + image_define,
         {}},
        {"firmware_2 is FW_2",
         [=] { return image_builder().body(at, 6000).header(at, 2000).descriptor(firmware_2, at, 6000); },
         -1,
         type_line(0xB9C8) + "FW_2 fw_w_imglen = 6096, fw_w_len = 6000\n\r" + image_define,
         {}},
        {"NN has its own second line",
         [=] { return image_builder().body(at, 6000).header(at, 2000, {1}).descriptor(nn, at, 6000); },
         -1,
         type_line(0x81CF) + "NN fw_w_imglen = 6096, fw_w_len = 6000\n\r" +
             "fw_w_imglen > partition table NN size define!!!\n\r",
         {}},
        {"a body length that wraps 32 bits still fails",
         [=] { return image_builder().body(at, 6000).header(at, 0xFFFFF000).descriptor(boot_1, at, 4096); },
         -1,
         type_line(0xD1C5) + "boot_1 fw_w_imglen = 0, fw_w_len = 4096\n\r" + image_define,
         {}},
    };
    for (const walk_case& c : cases)
        check_case(c);
}

TEST(image_parts, failure_keeps_earlier_parts_and_stops) {
    auto image = [] {
        image_builder b;
        b.body(0x3000, 100).descriptor(certificate_1, 0x3000, 100);
        b.body(0x4000, 4196).header(0x4000, 100).descriptor(boot_1, 0x4000, 4196);
        // The right type is 0xC9C6. firmware_1 behind it is a good part, there to show that the
        // walk does not go on after the failure.
        b.body(0x6000, 4196).header(0x6000, 100).descriptor(boot_2, 0x6000, 4196, 1, 0xC9C7);
        b.body(0x8000, 4196).header(0x8000, 100).descriptor(firmware_1, 0x8000, 4196);
        return b;
    };
    // In the second case the writer fails on call 1, which is boot_1. Its taken line is already
    // printed by then and the part is recorded, but the type line of boot_2 must not follow.
    const std::vector<walk_case> cases = {
        {"boot_2 type failure after certificate_1 and boot_1",
         image,
         -1,
         type_line(0xE9C2) + taken_line(certificate_1, 0x3000, 100) + type_line(0xD1C5) +
             taken_line(boot_1, 0x4000, 4196) + type_line(0xC9C7) + "type_id is not boot_2\n\r",
         {{0xE9C2, 0x3000, 100}, {0xD1C5, 0x4000, 4196}}},
        {"the writer's -1 ends the walk at once",
         image,
         -1,
         type_line(0xE9C2) + taken_line(certificate_1, 0x3000, 100) + type_line(0xD1C5) +
             taken_line(boot_1, 0x4000, 4196),
         {{0xE9C2, 0x3000, 100}, {0xD1C5, 0x4000, 4196}},
         1},
    };
    for (const walk_case& c : cases)
        check_case(c);
}

// The walk needs a descriptor's bytes 0-15; a reader that skips valid_flag needs only 0-9. Images cut
// at the firmware_1 descriptor, each allocated to its exact length so that the sanitizers see any read
// past it.
TEST(image_parts, descriptor_readers_need_only_the_bytes_they_read) {
    struct cut_case {
        uint32_t length;
        bool fields, whole;
    } const cases[] = {
        {0x2069, false, false}, {0x206A, true, false}, {0x206F, true, false}, {0x2070, true, true}};
    image_builder b;
    b.descriptor(firmware_1, 0x12345678, 0x9ABCDEF0, 1);
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> image(b.bytes.begin(), b.bytes.begin() + c.length);
        const int32_t length = static_cast<int32_t>(image.size());
        part_descriptor d{0, 0, {0, 0}, 0x77};
        EXPECT_EQ(read_part_descriptor_fields(image.data(), length, 0x2060, &d), c.fields);
        if (c.fields) {
            EXPECT_EQ(d.str_address, 0x12345678u);
            EXPECT_EQ(d.fw_w_len, 0x9ABCDEF0u);
            EXPECT_EQ(d.type_id[0], 0xC7);
            EXPECT_EQ(d.type_id[1], 0xC1);
        } else {
            EXPECT_EQ(d.str_address, 0u);
        }
        EXPECT_EQ(d.valid_flag, 0x77);
        part_descriptor whole{};
        EXPECT_EQ(read_part_descriptor(image.data(), length, 0x2060, false, &whole), c.whole);
        if (c.whole) {
            EXPECT_EQ(whole.valid_flag, 1);
        }
    }
}

// Nothing outside the image may be read: under the sanitizers a stray read fails the run.
TEST(image_parts, never_reads_outside_the_image) {
    // These images end in the middle of a structure or point beyond their end. Such a descriptor
    // or part is passed over with result 0; it is not an error.
    const std::vector<walk_case> cases = {
        {"empty image", [] { return image_builder(0); }, 0, "", {}},
        {"cut inside the first descriptor",
         [] {
             image_builder b;
             b.descriptor(certificate_1, 0x100, 4);
             // The valid_flag of certificate_1 is at 0x30 + 15 = 0x3F, the first byte that is cut
             // off.
             b.bytes.resize(0x3F);
             return b;
         },
         0,
         "",
         {}},
        {"cut before the last descriptor's valid_flag",
         [] {
             image_builder b;
             b.body(0x100, 16).descriptor(other_fw_0 + 6, 0x100, 16).descriptor(other_fw_0 + 7, 0x100, 16);
             // The last descriptor starts at 0x21E0, so its flag at 0x21EF is just gone. The one
             // before it is whole, and its part must still be taken.
             b.bytes.resize(0x21EF);
             return b;
         },
         0,
         type_line(0x4242) + taken_line(other_fw_0 + 6, 0x100, 16),
         {{0x4242, 0x100, 16}}},
        {"part headers that run past the end",
         [] {
             image_builder b(0x4000);
             // A header reaches to 0x2E4, which is 740 bytes. boot_1 is one byte short of that,
             // firmware_1 has 100 bytes and NN a single one.
             b.descriptor(boot_1, 0x4000 - 739, 4096).descriptor(firmware_1, 0x4000 - 100, 4096);
             b.descriptor(nn, 0x4000 - 1, 4096);
             b.fill(0x4000 - 739, 739, 'V');
             return b;
         },
         0,
         type_line(0xD1C5) + type_line(0xC1C7) + type_line(0x81CF),
         {}},
        {"descriptors pointing past the end, some with sums that wrap 32 bits",
         [] {
             image_builder b;
             // The file is 0x2200 bytes long, so 0x2200 is the first address outside it. The two
             // high addresses plus the length of 0x200 wrap to 0x100 and 0x1FF, which would look
             // as if they were inside.
             const uint32_t far[] = {0xFFFFFF00, 0x2200, 0xFFFFFFFF, 0x2201};
             for (int k = 0; k < part_kind_count; ++k)
                 b.descriptor(k, far[k % 4], 0x200);
             return b;
         },
         0,
         [] {
             // Only type lines are expected, one for each of the 16 descriptors, since the address
             // is looked at after the type.
             std::string out;
             const int order[] = {certificate_1, certificate_2, isp_iq_data, boot_1,
                                  boot_2,        firmware_1,    firmware_2,  nn};
             for (int k : order)
                 out += type_line(kind_info(k).type_id);
             for (int k = other_fw_0; k < part_kind_count; ++k)
                 out += type_line(0x4242);
             return out;
         }(),
         {}},
    };
    for (const walk_case& c : cases)
        check_case(c);
}

} // namespace

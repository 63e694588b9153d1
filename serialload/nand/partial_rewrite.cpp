#include "nand/partial_rewrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files.h"
#include "nand/device.h"
#include "nand/formats.h"
#include "nand/image_parts.h"
#include "nand/part_writer.h"
#include "options.h"

namespace {

constexpr int32_t table_first_block = 16;
constexpr int32_t table_last_block = 23;
// Block list entries at or above this are not block numbers; the 0xFFFF of an unused entry is one
// of them.
constexpr uint32_t block_list_bound = 2048;
// Must stay equal to the overhead the part walk adds, or the two paths would size the same part
// differently.
constexpr uint32_t firmware_body_extra = 4096;

// All that differs between the parts that can be replaced: the two spellings accepted for the
// type, the id bytes, the descriptor offset in the image and the messages. The id bytes serve
// twice, against the image descriptor and against the table records.
struct rewrite_row {
    const char* texts[2];
    uint8_t type_low;
    uint8_t type_high;
    const char* selection;
    uint32_t descriptor;
    const char* mismatch;
    // When set, the size comes from the body length whatever the flag pairs say, and the part
    // needs a first byte other than 0xFF instead of the signature.
    bool nn_rule;
    const char* too_long_first;
    const char* too_long_second;
    const char* placement;
    const char* label;
};

const rewrite_row rows[] = {
    {{"0xc1c7", "FW1"},
     0xC7,
     0xC1,
     "type_id=0xc1c7, FW1 load\n\r",
     0x2060,
     "type_id is not FW1\n\r",
     false,
     "FW_1 fw_w_imglen = %d, fw_w_len = %d\n\r",
     "fw_w_imglen > partition table image size define!!!\n\r",
     "firmware_1 str_address = 0x%x, fw_w_imglen = %d\n\r",
     "firmware_1"},
    {{"0xb9c8", "FW2"},
     0xC8,
     0xB9,
     "type_id=0xb9c8, FW2 load\n\r",
     0x2080,
     "type_id is not FW2\n\r",
     false,
     "FW_2 fw_w_imglen = %d, fw_w_len = %d\n\r",
     "fw_w_imglen > partition table image size define!!!\n\r",
     "firmware_2 str_address = 0x%x, fw_w_imglen = %d\n\r",
     "firmware_2"},
    {{"0x81cf", "NN_MDL"},
     0xCF,
     0x81,
     "type_id=0x81cf, NN load\n\r",
     0x20C0,
     "type_id is not NN\n\r",
     true,
     "NN fw_w_imglen = %d, fw_w_len = %d\n\r",
     "fw_w_imglen > partition table NN size define!!!\n\r",
     "NN str_address = 0x%x, fw_w_imglen = %d\n\r",
     "NN"},
};

// The comparison is exact, so "FW1" matches and "fw1" does not. The result points into the static
// rows and must not be freed.
const rewrite_row* select_row(const char* partial_type) {
    for (const rewrite_row& row : rows)
        for (const char* text : row.texts)
            if (std::strcmp(partial_type, text) == 0)
                return &row;
    return nullptr;
}

// Where the chosen part lies in the image, found from the image alone so that a bad image is refused
// before the device table loses the part's records.
struct image_part {
    uint32_t str_address;
    uint32_t length;
};

void print_type_id(const uint8_t type_id[2]) {
    std::printf("type_id = 0x%x 0x%x\n\r", type_id[1], type_id[0]);
}

void print_absent(const rewrite_row& row) {
    std::printf("%s is not present in the image\n\r", row.label);
}

// Prints nothing when the part is found: its type_id line belongs after the table update. A refusal
// shows the type_id line first, then why.
int locate_part(const rewrite_row& row, const uint8_t* image, int32_t image_length, image_part* part) {
    part_descriptor descriptor;
    if (!read_part_descriptor_fields(image, image_length, row.descriptor, &descriptor)) {
        print_absent(row);
        return -1;
    }
    if (descriptor.type_id[0] != row.type_low || descriptor.type_id[1] != row.type_high) {
        print_type_id(descriptor.type_id);
        std::printf("%s", row.mismatch);
        return -1;
    }
    // A header cut off by the end of the image counts as no part at all, as in the part walk.
    part_header header;
    if (!read_part_header(image, image_length, descriptor.str_address, &header)) {
        print_type_id(descriptor.type_id);
        print_absent(row);
        return -1;
    }
    const uint64_t file_end = static_cast<uint64_t>(image_length);
    const uint64_t start = descriptor.str_address;
    uint64_t fw_w_imglen = 0;
    if (!row.nn_rule && header.any_flag_pair)
        fw_w_imglen = descriptor.fw_w_len < file_end - start ? descriptor.fw_w_len : file_end - start;
    else
        fw_w_imglen = uint64_t{header.image_body_length} + firmware_body_extra;
    if (fw_w_imglen > descriptor.fw_w_len) {
        print_type_id(descriptor.type_id);
        std::printf(row.too_long_first, static_cast<int32_t>(static_cast<uint32_t>(fw_w_imglen)),
                    static_cast<int32_t>(descriptor.fw_w_len));
        std::printf("%s", row.too_long_second);
        return -1;
    }
    const uint8_t* first = image + descriptor.str_address;
    bool header_ok = row.nn_rule ? first[0] != 0xFF : header.signature_ok;
    if (start + fw_w_imglen > file_end || !header_ok) {
        print_type_id(descriptor.type_id);
        print_absent(row);
        return -1;
    }
    part->str_address = descriptor.str_address;
    part->length = static_cast<uint32_t>(fw_w_imglen);
    return 0;
}

// The table page of the first block of 16-23 that carries one, into page; that block, or -1.
int32_t find_partition_table(uint8_t page[2052]) {
    for (int32_t b = table_first_block; b <= table_last_block; ++b) {
        nand_read_page(download_options.port_handle, page, b * nand_pages_per_block);
        if (is_partition_table_page(page)) {
            std::printf("partition_table read OK, Block %d \n\r", b);
            return b;
        }
        std::printf("Block %d is bad block!\n\r", b);
    }
    std::printf("can not find partition table !\n\r");
    return -1;
}

// Drops the part's records; the new part goes one block past the highest block still listed.
void clear_records(const rewrite_row& row, uint8_t page[2052]) {
    // The lowest block the new part may get, used as it is when no listed block reaches it.
    download_options.block_w_nmb = download_options.block_part_start;
    for (int s = 0; s < partition_table_slots; ++s) {
        uint8_t* slot = page + s * partition_record_bytes;
        // Bytes 4 and 5 of a record hold the type id, low byte first. All slots are checked
        // because a long part has several records.
        if (slot[4] == row.type_low && slot[5] == row.type_high) {
            std::memset(slot, 0xFF, partition_record_bytes);
            std::printf("partition_table record %d clear \n\r", s);
        }
        // Runs after the wipe, so a cleared slot holds only 0xFFFF and no longer counts. If the
        // highest block still listed is 130, the new part starts at 131.
        for (int e = 0; e < partition_record_blocks; ++e) {
            uint16_t v = block_list_entry(slot, e);
            int32_t next = int32_t{v} + 1;
            if (v < block_list_bound && next > download_options.block_w_nmb)
                download_options.block_w_nmb = next;
        }
    }
}

int write_table_back(uint8_t page[2052], int32_t source) {
    uint8_t read_back[nand_page_transfer];
    int copies = 0;
    for (int32_t b = table_first_block; b <= table_last_block && copies < 2; ++b) {
        nand_write_page(download_options.port_handle, page, b * nand_pages_per_block);
        if (nand_verify_page(b * nand_pages_per_block, page, read_back)) {
            ++copies;
        } else {
            std::printf("%s, block %d write fail! \n\r", "nand_flash_partial_image_write",
                        b - table_first_block);
            nand_mark_bad_block(b, read_back);
            refuse_table_block(b);
            // A block that takes no write may hold an earlier download's table, so the page read from it
            // cannot be trusted; the current table in the later blocks must stay as it is.
            if (b == source) {
                std::printf("partition_table source block %d keeps no write, stop !!!\n\r", b);
                return -1;
            }
        }
    }
    std::printf("update partition_table done \n\r");
    return 0;
}

int rewrite_part(const char* partial_type, const uint8_t* image, int32_t image_length) {
    uint8_t page[nand_page_transfer];
    int32_t source = find_partition_table(page);
    if (source < 0)
        return -1;
    const rewrite_row* row = select_row(partial_type);
    if (row == nullptr) {
        std::printf("type_id is invalid!  \n\r");
        return -1;
    }
    std::printf("%s", row->selection);
    image_part part{};
    if (locate_part(*row, image, image_length, &part) != 0)
        return -1;

    clear_records(*row, page);
    std::printf("block_w_nmb=%d\n\r", download_options.block_w_nmb);
    uint16_t crc = crc16_calc(page, nand_page_data);
    std::printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
    // Spare bytes 0 and 1 are the FF C4 the table was found by.
    set_spare_head(page + nand_page_data, spare_partition_table, crc);
    if (write_table_back(page, source) != 0)
        return -1;
    // locate_part refused a descriptor of any other type_id.
    const uint8_t type_id[2] = {row->type_low, row->type_high};
    print_type_id(type_id);

    std::vector<uint8_t> bytes(image + part.str_address, image + part.str_address + part.length);
    std::printf(row->placement, part.str_address, static_cast<int32_t>(part.length));
    if (nand_load_image_block(download_options.port_handle, bytes.data(), static_cast<int32_t>(part.length),
                              type_id) == -1)
        return -1;
    return nand_partition_table_copy() == -1 ? -1 : 0;
}

} // namespace

// Reads the image, runs the rewrite and frees the buffer on success and failure alike. Returns 0
// or -1.
int nand_flash_partial_image_write(const char* partial_type) {
    std::printf("Nyx5 nand flash partial image write\n\r");
    const char* image_name = download_options.fw_file;
    int32_t image_length = 0;
    uint8_t* image = read_fw_file(image_name, &image_length);
    if (image == nullptr) {
        std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", image_name);
        return -1;
    }
    std::printf("%s length = %d \n\r", image_name, image_length);
    // strcmp must not be given a null pointer, so a missing type is replaced before it reaches
    // select_row.
    int result = rewrite_part(partial_type != nullptr ? partial_type : "", image, image_length);
    if (download_options.fw_buf == image)
        download_options.fw_buf = nullptr;
    std::free(image);
    return result;
}

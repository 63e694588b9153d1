#include "nand/image_generator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "files.h"
#include "nand/control_info.h"
#include "nand/formats.h"
#include "nand/image_parts.h"
#include "options.h"

namespace {

constexpr int32_t table_block = 16;
constexpr int32_t table_copy_block = 17;
constexpr int32_t table_area_first = 16;
constexpr int32_t table_area_blocks = 8;
constexpr int32_t boot_recover_first_block = 1;
// boot_recover.bin must end before the table area.
constexpr int32_t boot_recover_max_blocks = table_area_first - boot_recover_first_block;
constexpr uint8_t boot_1_type_id[2] = {0xC5, 0xD1};
// Blocks go out up to this many at a time: about a mebibyte per write, where writes into the page
// cache cost least.
constexpr int32_t write_run_blocks = 8;
#if defined(__GLIBC__)
// The largest mmap threshold the allocator accepts on a 64-bit system: images up to this size come
// from the heap. The heap is trimmed only beyond twice that, so a freed image stays there.
constexpr int heap_image_limit = 32 * 1024 * 1024;
constexpr int heap_kept_limit = 2 * heap_image_limit;
#endif

// The device is never held whole: each block only says where its bytes come from, and the bytes are
// made when the block is written (or looked at). Placing a block replaces what it held, as a copy into
// a whole-device image would.
enum class block_kind : uint8_t { erased, control_info, part, table };

struct block_source {
    block_kind kind = block_kind::erased;
    int32_t part = 0;       // index into layout::parts
    int32_t part_block = 0; // block of that part, 0-based
};

// The bytes stay where the caller holds them (the generator's own reads of the -f image and of
// boot_recover.bin); they are read again only when the blocks are made.
struct kept_part {
    const uint8_t* data;
    int32_t length;
    uint8_t spare[nand_page_spare];
};

struct device_layout {
    block_source blocks[nand_blocks];
    std::vector<kept_part> parts;
    uint8_t control_info[control_info_bytes];
    uint16_t control_crc = 0;
    // The table block as the last update left it; blocks 16 and 17 both refer to it.
    uint8_t table[nand_block_bytes];
};

device_layout layout;
uint8_t block_buffer[nand_block_bytes];
uint8_t made_run[write_run_blocks * nand_block_bytes];
uint8_t erased_run[write_run_blocks * nand_block_bytes];

void place(int32_t block, block_kind kind, int32_t part = 0, int32_t part_block = 0) {
    layout.blocks[block] = block_source{kind, part, part_block};
}

// Both pages carry the CRC of page 0's data, as the device flow writes them.
void place_control_info(const uint8_t* control_info) {
    std::memcpy(layout.control_info, control_info, sizeof layout.control_info);
    layout.control_crc = crc16_calc(control_info, nand_page_data);
    std::printf("crc = 0x%lx \n\r", static_cast<unsigned long>(layout.control_crc));
    place(0, block_kind::control_info);
    place(1, block_kind::control_info);
    std::printf("flash_control_info done for copy \n\r");
}

// The table's source is image block 16 as it stands; the result goes to blocks 16 and 17 only.
void update_image_table(const uint8_t* record) {
    generated_layout_block(table_block, block_buffer);
    add_table_record(block_buffer, record);
    std::memcpy(layout.table, block_buffer, sizeof layout.table);
    place(table_block, block_kind::table);
    place(table_copy_block, block_kind::table);
    std::printf("update partition_table done \n\r");
}

void release(uint8_t* bytes) {
    // fw_buf may refer to this same buffer; clearing it first leaves no stale pointer in the
    // options. A different buffer held there is left alone.
    if (bytes == download_options.fw_buf)
        download_options.fw_buf = nullptr;
    std::free(bytes);
}

// Blocks 16 to 23 are wiped and the table made again for boot_recover.bin alone. The layout refers to
// the file's bytes, so *boot_recover (when set) is the caller's to release after the write.
int place_boot_recover(uint8_t** boot_recover_out) {
    int32_t length = 0;
    uint8_t* boot_recover = read_beside_or_here(boot_recover_name, &length, false);
    if (boot_recover == nullptr)
        return -1;
    *boot_recover_out = boot_recover;
    if (ceil_div(ceil_div(length, nand_page_data), nand_pages_per_block) > boot_recover_max_blocks) {
        std::printf("%s is %d bytes, more than the %d that blocks %d to %d hold\n\r", boot_recover_name,
                    length, boot_recover_max_blocks * nand_block_data, boot_recover_first_block,
                    boot_recover_first_block + boot_recover_max_blocks - 1);
        return -1;
    }
    for (int32_t block = table_area_first; block < table_area_first + table_area_blocks; ++block)
        place(block, block_kind::erased);
    std::printf("type_id = 0x%x 0x%x\n\r", boot_1_type_id[1], boot_1_type_id[0]);
    std::printf("boot_1 str_address = 0x%x, fw_w_imglen = %d\n\r", 0u, length);
    download_options.block_w_nmb = boot_recover_first_block;
    return nand_generate_image_block(boot_recover, length, boot_1_type_id);
}

bool write_all(std::FILE* file, const uint8_t* bytes, size_t count) {
    return std::fwrite(bytes, 1, count, file) == count;
}

// The device in block order, in writes of up to write_run_blocks blocks: laid-out blocks are made
// in one run buffer, erased blocks come from a buffer of 0xFF that is never touched again.
bool write_layout(std::FILE* file) {
    std::memset(erased_run, 0xFF, sizeof erased_run);
    int32_t block = 0;
    while (block < nand_blocks) {
        bool erased = layout.blocks[block].kind == block_kind::erased;
        int32_t run = 0;
        while (block + run < nand_blocks && run < write_run_blocks &&
               (layout.blocks[block + run].kind == block_kind::erased) == erased) {
            if (!erased)
                generated_layout_block(block + run, made_run + static_cast<size_t>(run) * nand_block_bytes);
            ++run;
        }
        if (!write_all(file, erased ? erased_run : made_run, static_cast<size_t>(run) * nand_block_bytes))
            return false;
        block += run;
    }
    return true;
}

// Appends one whole device image to name; a missing file is created.
bool append_layout(const char* name) {
    std::FILE* file = std::fopen(name, "ab");
    if (file == nullptr)
        return false;
    // Every write is already large: the stream's own buffer would only add a copy.
    std::setvbuf(file, nullptr, _IONBF, 0);
    bool written = write_layout(file);
    bool closed = std::fclose(file) == 0;
    return written && closed;
}

} // namespace

void prepare_generator_memory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, heap_image_limit);
    mallopt(M_TRIM_THRESHOLD, heap_kept_limit);
#endif
}

void generated_layout_reset() {
    layout.parts.clear();
    for (block_source& source : layout.blocks)
        source = block_source{};
}

void generated_layout_block(int32_t block, uint8_t* out) {
    const block_source& source = layout.blocks[block];
    switch (source.kind) {
    case block_kind::erased:
        std::memset(out, 0xFF, nand_block_bytes);
        break;
    case block_kind::control_info:
        std::memset(out, 0xFF, nand_block_bytes);
        for (int32_t page = 0; page < 2; ++page) {
            uint8_t* at = out + page * nand_page_bytes;
            std::memcpy(at, layout.control_info + page * nand_page_data, nand_page_data);
            set_spare_head(at + nand_page_data, spare_control_info, layout.control_crc);
        }
        break;
    case block_kind::part: {
        const kept_part& part = layout.parts[static_cast<size_t>(source.part)];
        fill_part_block(out, part.data, part.length, source.part_block, part.spare);
        break;
    }
    case block_kind::table:
        std::memcpy(out, layout.table, nand_block_bytes);
        break;
    }
}

int nand_generate_image_block(const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]) {
    int32_t pages = ceil_div(fw_len, nand_page_data);
    int32_t block_w_total = ceil_div(pages, nand_pages_per_block);
    int32_t rec_w_total = ceil_div(block_w_total, partition_record_blocks);
    std::printf("fw_len = %d , block_w_total = %d, rec_w_total = %d\n\r", fw_len, block_w_total, rec_w_total);
    if (rec_w_total <= 0)
        return 0;

    kept_part kept{data, fw_len, {}};
    std::memset(kept.spare, 0xFF, sizeof kept.spare);
    kept.spare[1] = type_id[0];
    layout.parts.push_back(kept);
    const auto part = static_cast<int32_t>(layout.parts.size() - 1);

    uint8_t record[partition_record_bytes];
    for (int32_t r = 0; r < rec_w_total; ++r) {
        std::memset(record, 0xFF, sizeof record);
        for (int32_t c = partition_record_blocks * r;
             c < block_w_total && c < partition_record_blocks * (r + 1); ++c) {
            int32_t& block_w_nmb = download_options.block_w_nmb;
            if (block_w_nmb >= download_options.block_nmb) {
                std::printf("Error block_w_nmb>block_nmb %d\n\r", download_options.block_nmb);
                return -1;
            }
            place(block_w_nmb, block_kind::part, part, c);
            set_block_list_entry(record, c - partition_record_blocks * r, static_cast<uint16_t>(block_w_nmb));
            std::printf("block_w_total=%d , block_w_done=%d , block_w_nmb=%d  \n\r", block_w_total, c,
                        block_w_nmb);
            ++block_w_nmb;
        }
        fill_record_header(record, type_id[0], type_id[1], static_cast<uint16_t>(block_w_total),
                           static_cast<uint16_t>(r));
        std::printf("image download done \n\r");
        update_image_table(record);
    }
    return 0;
}

int nand_generate_image() {
    download_options_t& o = download_options;
    o.block_w_nmb = o.block_part_start;
    const char* image_name = o.fw_file;
    std::printf("Nyx5 nand flash generate image\n\r");
    generated_layout_reset();

    int32_t control_length = 0;
    uint8_t* control_info = read_control_info(&control_length);
    if (control_info == nullptr)
        return -1;
    place_control_info(control_info);
    release(control_info);

    o.fw_file = image_name;
    int32_t image_length = 0;
    uint8_t* image = read_fw_file(image_name, &image_length);
    if (image == nullptr) {
        std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", image_name);
        generated_layout_reset();
        return -1;
    }
    std::printf("%s length = %d \n\r", image_name, image_length);
    o.block_w_nmb = o.block_part_start;
    // The layout refers to the parts where they lie in image and to boot_recover.bin's bytes, so both
    // are held until the device has been written.
    uint8_t* boot_recover = nullptr;
    bool laid_out = load_image_parts(image, image_length, nand_generate_image_block) == 0 &&
                    place_boot_recover(&boot_recover) == 0;
    bool appended = false;
    if (laid_out) {
        o.log_file = generated_image_name;
        appended = append_layout(o.log_file);
    }
    generated_layout_reset();
    release(boot_recover);
    release(image);
    if (!laid_out)
        return -1;
    if (!appended) {
        std::printf("%s : %s write fail\n\r", "nand_generate_image", o.log_file);
        return -1;
    }
    return 0;
}

/*
 * Puts the device model behind a fake serial port and gives the tests a direct way to look at and
 * preset its pages. What a flow writes to the port goes to the model, and the model's timed
 * answers are queued back on the same port. Page access skips the port, so it adds nothing to the
 * command lines that are read back from the platform's write events. The remaining functions build
 * images, table pages and patterns, and compare device blocks with them.
 */
#include "nand_bench.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "nand/formats.h"
#include "options.h"
#include "process.h"
#include "uart.h"
#include "xmodem.h"

board_config nand_config(const std::map<int, bad_block_kind>& bad_blocks) {
    board_config config;
    config.nand = true;
    config.bad_blocks = bad_blocks;
    return config;
}

// The order matters: the reset comes first, the port is queued and hooked up before it is opened,
// and the transfer layer is bound to the handle last. The handle goes into the global
// download_options, so a later bench takes over from an earlier one.
nand_bench::nand_bench(const board_config& config) : model(config) {
    fake_platform::reset();
    port = fake_platform::queue_port();
    // The callback holds this bench's address. A copied or moved bench would leave the port
    // feeding the model of the first one.
    port->on_write = [this](fake_port& p, const uint8_t* d, uint32_t n) {
        std::vector<timed_output> out;
        model.receive(d, n, fake_platform::now_ms(), out);
        for (auto& o : out)
            p.reply(o.bytes, o.delay_ms);
    };
    download_options.port_handle = open_uart_port("COM7");
    xmodem_init(download_options.port_handle, uart_write, uart_read);
}

// Reads the model directly at page number * 2112. The product is taken in 64 bits.
bytes nand_bench::page(int32_t page_number) const {
    bytes out(nand_page_bytes);
    model.nand_read(uint64_t(page_number) * nand_page_bytes, out.data(), out.size());
    return out;
}

bytes nand_bench::data(int32_t page_number) const {
    bytes p = page(page_number);
    return bytes(p.begin(), p.begin() + nand_page_data);
}

bytes nand_bench::spare(int32_t page_number) const {
    bytes p = page(page_number);
    return bytes(p.begin() + nand_page_data, p.end());
}

// Data or spare shorter than its area leaves the remainder 0xFF. More than 2048 data bytes would
// run into the spare area, and more than 64 spare bytes past the buffer.
void nand_bench::put_page(int32_t page_number, const bytes& data, const bytes& spare) {
    bytes p(nand_page_bytes, 0xFF);
    std::copy(data.begin(), data.end(), p.begin());
    std::copy(spare.begin(), spare.end(), p.begin() + nand_page_data);
    model.nand_write_raw(uint64_t(page_number) * nand_page_bytes, p.data(), p.size());
}

// Picks the writes that begin with one of four command words; other writes are skipped. The text
// is kept whole, including its final newline, so exact comparisons must contain it.
std::vector<std::string> command_lines() {
    std::vector<std::string> out;
    for (const auto& e : fake_platform::events_of("write")) {
        std::string t = e.text();
        // rfind with position 0 can match at the very start only, which makes it a prefix test.
        if (t.rfind("snr ", 0) == 0 || t.rfind("sfwd ", 0) == 0 || t.rfind("sne ", 0) == 0 ||
            t.rfind("snb ", 0) == 0)
            out.push_back(t);
    }
    return out;
}

// Counts within command_lines, so a prefix other than those four commands gives 0. Keep the space
// after the word in the prefix, to match the whole word.
int count_lines_starting(const std::string& prefix) {
    int n = 0;
    for (const auto& line : command_lines())
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// Both patterns follow the printed form exactly, so progress text in another form stays in the
// result and shows up in whole-text comparisons. They are static because building a regex is slow.
std::string messages(const std::string& out) {
    static const std::regex progress("\\rprograming\\t\\[[= ]{40}\\] +[0-9]+% +[0-9]+/ +[0-9]+ bytes");
    static const std::regex done("\\n\\rprograming done\\.\\n\\r");
    return std::regex_replace(std::regex_replace(out, progress, ""), done, "");
}

// i * 7 alone repeats every 256 bytes, which would make all pages alike. The i / 251 term shifts
// them: byte 0 is seed, byte 2048 is seed + 8 and byte 131072 is seed + 10 (mod 256), so a
// misplaced page or block is noticed.
bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    // Byte 0 equals the seed, so this applies to seed 0xFF. Other positions may still hold 0xFF.
    if (n > 0 && out[0] == 0xFF)
        out[0] = 0x5A;
    return out;
}

// Needs a total of at least 0x2E4 bytes, because the length field ends there and nothing here
// checks the size.
bytes headed_part(uint32_t total, uint32_t body_length, uint8_t seed, bool signature, bool flag_pair) {
    bytes out = pattern(total, seed);
    if (signature)
        std::memcpy(out.data(), "VXM", 3);
    else
        out[0] = 'X';
    // Clears the byte pairs at 0x20, 0x40 and so on up to 0x100, which the pattern has filled.
    // This has to come before the first pair is set.
    for (uint32_t k = 1; k <= 8; ++k)
        out[0x20 * k] = out[0x20 * k + 1] = 0;
    if (flag_pair)
        out[0x20] = out[0x21] = 1;
    // Low byte first: a body length of 200 is stored as C8 00 00 00.
    for (int i = 0; i < 4; ++i)
        out[0x2E0 + i] = static_cast<uint8_t>(body_length >> (8 * i));
    return out;
}

namespace {
void put_u32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

// The part's offset is the image size before the append. Parts are packed without alignment, the
// first one at 0x2200, right behind the descriptor area.
uint32_t image_builder::add(const bytes& part) {
    auto at = static_cast<uint32_t>(image.size());
    image.insert(image.end(), part.begin(), part.end());
    return at;
}

// The 16-bit length fills bytes 4 and 5, and bytes 6 and 7 keep their 0xFF. In descriptor32 the
// length takes all four. The offset must lie inside the existing image, as nothing grows here.
void image_builder::descriptor16(uint32_t offset, uint32_t str_address, uint16_t fw_w_len, uint16_t type_id,
                                 uint8_t valid) {
    put_u32(image, offset, str_address);
    image[offset + 4] = static_cast<uint8_t>(fw_w_len);
    image[offset + 5] = static_cast<uint8_t>(fw_w_len >> 8);
    image[offset + 8] = static_cast<uint8_t>(type_id);
    image[offset + 9] = static_cast<uint8_t>(type_id >> 8);
    // An untouched descriptor has 0xFF here, so a present one is told apart by the value 1.
    image[offset + 15] = valid;
}

void image_builder::descriptor32(uint32_t offset, uint32_t str_address, uint32_t fw_w_len, uint16_t type_id,
                                 uint8_t valid) {
    put_u32(image, offset, str_address);
    put_u32(image, offset + 4, fw_w_len);
    image[offset + 8] = static_cast<uint8_t>(type_id);
    image[offset + 9] = static_cast<uint8_t>(type_id >> 8);
    image[offset + 15] = valid;
}

// The block list starts at byte 32 with two bytes per block, low byte first, so block 24 gives 18
// 00. Bytes 10 to 31 and the unused list places stay 0xFF. The caller must keep the list within
// the record.
bytes table_record(uint16_t type_id, uint16_t block_w_total, uint16_t record_index,
                   const std::vector<uint16_t>& blocks) {
    bytes r(partition_record_bytes, 0xFF);
    const uint8_t head[10] = {0x87,
                              0xFF,
                              0x35,
                              0xFF,
                              static_cast<uint8_t>(type_id),
                              static_cast<uint8_t>(type_id >> 8),
                              static_cast<uint8_t>(block_w_total),
                              static_cast<uint8_t>(block_w_total >> 8),
                              static_cast<uint8_t>(record_index),
                              static_cast<uint8_t>(record_index >> 8)};
    std::copy(head, head + 10, r.begin());
    for (size_t i = 0; i < blocks.size(); ++i) {
        r[32 + 2 * i] = static_cast<uint8_t>(blocks[i]);
        r[33 + 2 * i] = static_cast<uint8_t>(blocks[i] >> 8);
    }
    return r;
}

void table_page(const std::vector<bytes>& records, bytes* data, bytes* spare) {
    data->assign(nand_page_data, 0xFF);
    for (size_t s = 0; s < records.size(); ++s)
        std::copy(records[s].begin(), records[s].end(), data->begin() + s * partition_record_bytes);
    // The CRC covers the whole data area with its 0xFF padding, so the records have to be in place
    // first. It is stored low byte first, and spare byte 0 stays 0xFF, meaning not marked bad.
    uint16_t crc = crc16_calc(data->data(), nand_page_data);
    spare->assign(nand_page_spare, 0xFF);
    (*spare)[1] = 0xC4;
    (*spare)[2] = static_cast<uint8_t>(crc);
    (*spare)[3] = static_cast<uint8_t>(crc >> 8);
}

void expect_part_in_blocks(const nand_bench& bench, const bytes& part, uint8_t type_low,
                           const std::vector<int32_t>& blocks) {
    // Rounds up twice: 4296 bytes need 3 pages, and 3 pages need 1 block. An empty part needs an
    // empty block list.
    size_t pages = (part.size() + nand_page_data - 1) / nand_page_data;
    ASSERT_EQ(blocks.size(), (pages + 63) / 64) << "blocks of the part";
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (int j = 0; j < nand_pages_per_block; ++j) {
            size_t part_page = b * 64 + j;
            bytes want(nand_page_bytes, 0xFF);
            // Pages that carry part data have the low type byte in spare byte 1; pages after the
            // part must be blank, spare included.
            if (part_page < pages) {
                size_t from = part_page * nand_page_data;
                size_t n = std::min<size_t>(nand_page_data, part.size() - from);
                std::copy(part.begin() + from, part.begin() + from + n, want.begin());
                want[nand_page_data + 1] = type_low;
            }
            int32_t p = blocks[b] * nand_pages_per_block + j;
            ASSERT_EQ(bench.page(p), want) << "device block " << blocks[b] << " page " << j;
        }
    }
}

// Compares data and spare of all 64 pages, so a block with nothing but a bad mark does not count
// as erased.
bool block_erased(const nand_bench& bench, int32_t block) {
    bytes erased(nand_page_bytes, 0xFF);
    for (int j = 0; j < nand_pages_per_block; ++j)
        if (bench.page(block * nand_pages_per_block + j) != erased)
            return false;
    return true;
}

// Failures are reported with ADD_FAILURE because ASSERT macros cannot be used in a constructor. If
// the old folder cannot be read, previous_ stays empty and the destructor does not change back.
in_temp_folder::in_temp_folder(const std::string& tag) : path(make_temp_dir(tag)) {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr)
        previous_ = here;
    if (chdir(path.c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << path;
}

in_temp_folder::~in_temp_folder() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0)
        ADD_FAILURE() << "cannot go back to " << previous_;
}

// Replaces an existing file. The stream is closed on return, so a flow started afterwards reads
// the full content.
void write_bytes(const std::string& path, const bytes& content) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

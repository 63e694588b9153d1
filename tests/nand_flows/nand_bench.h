// The NAND flows against the in-process device model on a fake port, in virtual time, plus builders
// for the images, table pages and expected device content the tests compare with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_model.h"
#include "fake_platform.h"

using bytes = std::vector<uint8_t>;

board_config nand_config(const std::map<int, bad_block_kind>& bad_blocks = {});

// A fresh fake platform with the model behind the one port, opened and bound as run control does it.
struct nand_bench {
    board_model model;
    fake_port* port = nullptr;

    explicit nand_bench(const board_config& config = nand_config());

    bytes page(int32_t page_number) const;  // 2112 bytes: data then all 64 spare bytes
    bytes data(int32_t page_number) const;  // the 2048 data bytes
    bytes spare(int32_t page_number) const; // the 64 spare bytes
    void put_page(int32_t page_number, const bytes& data, const bytes& spare);
};

// The command lines the host sent ("snr ...", "sfwd ...", "sne ...", "snb ..."), without frames.
std::vector<std::string> command_lines();
int count_lines_starting(const std::string& prefix);

// Printed output without the progress lines of the block transfers.
std::string messages(const std::string& out);

// n bytes of a repeatable pattern whose first byte is never 0xFF.
bytes pattern(size_t n, uint8_t seed);

// A boot, firmware or NN part: "VXM" (or not), flag pairs clear (or the first one set), the body
// length at header offset 0x2E0, total bytes in all.
bytes headed_part(uint32_t total, uint32_t body_length, uint8_t seed, bool signature = true,
                  bool flag_pair = false);

struct image_builder {
    bytes image = bytes(0x2200, 0xFF);

    // Appends the part's bytes to the image; its str_address.
    uint32_t add(const bytes& part);
    void descriptor16(uint32_t offset, uint32_t str_address, uint16_t fw_w_len, uint16_t type_id,
                      uint8_t valid = 1);
    void descriptor32(uint32_t offset, uint32_t str_address, uint32_t fw_w_len, uint16_t type_id,
                      uint8_t valid = 1);
};

// A partition_table_record as it lies in a table slot.
bytes table_record(uint16_t type_id, uint16_t block_w_total, uint16_t record_index,
                   const std::vector<uint16_t>& blocks);
// A table page: the records in slots 0, 1, ..., the rest empty; spare FF C4 and the CRC.
void table_page(const std::vector<bytes>& records, bytes* data, bytes* spare);

// Checks that the part's bytes sit in these device blocks in the part-page layout.
void expect_part_in_blocks(const nand_bench& bench, const bytes& part, uint8_t type_low,
                           const std::vector<int32_t>& blocks);
bool block_erased(const nand_bench& bench, int32_t block);

// Runs the test body in a fresh folder (the flows read and write files in the current folder).
class in_temp_folder {
  public:
    explicit in_temp_folder(const std::string& tag);
    ~in_temp_folder();
    std::string path;

  private:
    std::string previous_;
};

void write_bytes(const std::string& path, const bytes& content);

// A small device for the console and NOR flow tests: the download-mode console, the block transfer
// receiver and a NOR flash, played on a fake port one host write at a time.
#pragma once

#include <cstring>
#include <map>
#include <sstream>

#include "console.h"
#include "digest.h"
#include "wire_support.h"

struct received_transfer {
    std::string command; // the line that started it
    // Where the first data byte goes in flash; later bytes follow on from it.
    uint32_t address = 0;
    std::vector<size_t> frame_sizes; // whole frames as written
    bytes data;                      // the data areas, fill included
    bool ended = false;              // end of transfer received
    bool empty_end = false;          // a lone EOT byte (the empty transfer)
};

// Attaching stores the address of this object in the port's callbacks, so it must not move or be
// destroyed while the port is in use. Assigning a fresh value is fine and clears the flags, the
// records and the flash. The flags are read when a write or rate change arrives, so a test may set
// them after attaching.
struct mini_board {
    // Faults and choices.
    bool echo_ping = true;
    // When off, the board stays silent after the rate change instead of sending a wrong answer.
    bool confirm_ucfg = true;
    bool confirm_transfer = true;
    // Changes the start byte the board sends and also the size of a frame's trailer, so both sides
    // agree on where the data ends.
    bool checksum_mode = false;
    bool wrong_digest = false;
    bool k7 = false;

    std::vector<received_transfer> transfers;
    std::vector<std::string> commands;

    // Matches by prefix, so asking for "fwd" also returns the "fwd16k" lines.
    std::vector<std::string> commands_starting(const std::string& word) const {
        std::vector<std::string> out;
        for (const auto& c : commands)
            if (c.rfind(word, 0) == 0)
                out.push_back(c);
        return out;
    }
    // Sparse contents: an address without an entry counts as erased and is hashed as 0xFF.
    std::map<uint32_t, uint8_t> flash;

    void attach(fake_port* port) {
        port->on_write = [this](fake_port& p, const uint8_t* b, uint32_t n) { receive(p, b, n); };
        // Some answers are due only once the host has changed its rate. The new rate itself is not
        // checked. A pending flag is cleared even if the answer is held back, so a later change
        // does not release it.
        port->on_line_rate = [this](fake_port& p, int32_t) {
            if (ucfg_pending && confirm_ucfg)
                p.reply("OK", 2);
            ucfg_pending = false;
            if (k7_xfer_pending)
                p.reply(start_byte(), 2);
            k7_xfer_pending = false;
        };
    }

  private:
    bool in_transfer = false;
    bool ucfg_pending = false;
    bool k7_xfer_pending = false;
    bool k7_line_pending = false;

    std::string start_byte() const {
        return std::string(1, char(checksum_mode ? xmodem_nak : xmodem_crc_start));
    }

    void receive(fake_port& p, const uint8_t* b, uint32_t n) {
        // This must come first: during a transfer the bytes are binary data and must not be read
        // as console text.
        if (in_transfer)
            return transfer_bytes(p, b, n);
        if (n == 1 && b[0] == xmodem_eot)
            return; // the receiver has closed already: a repeated end goes unanswered
        std::string text(reinterpret_cast<const char*>(b), n);
        commands.push_back(text);
        std::istringstream in(text);
        std::string word;
        in >> word;
        if (text == "ping\n") {
            if (echo_ping)
                p.reply("ping", 3);
        } else if (word == "ucfg") {
            ucfg_pending = true;
        } else if (k7 && text == wake_keyword) {
            p.reply(std::string("\r") + download_prompt + "\n", 5);
        } else if (k7 && word == "fwd") {
            // For "fwd 16 15 1500000 0 0 2 0 20000" the last field is the address 20000. The
            // others are read just to reach it.
            std::string a, b2, baud, z1, z2, pin, z3, addr;
            in >> a >> b2 >> baud >> z1 >> z2 >> pin >> z3 >> addr;
            begin(text, addr);
            // A K7 transfer opens in three steps: the line gets its acknowledgement, the "\r\n"
            // gets "> ", and the rate change gets the start byte. The flags keep them in this
            // order.
            k7_line_pending = true;
            p.reply("fwd ack\r\n", 5);
        } else if (k7 && text == "\r\n" && k7_line_pending) {
            k7_line_pending = false;
            k7_xfer_pending = true;
            in_transfer = true;
            p.reply("> ", 5);
        } else if (word == "fwd" || word == "fwd16k") {
            std::string zero, pin, addr;
            in >> zero >> pin >> addr;
            begin(text, addr);
            in_transfer = true;
            p.reply(start_byte(), 2);
        } else if (word == "hashq") {
            std::string len;
            in >> len;
            // The query is answered from the address of the latest transfer, and the start in the
            // line is not read. A transfer must therefore have been opened before the first
            // "hashq".
            const received_transfer& t = transfers.back();
            bytes image(std::stoul(len));
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = flash.count(t.address + uint32_t(i)) ? flash[t.address + uint32_t(i)] : 0xFF;
            uint8_t digest[32];
            sha256_compute(image.data(), uint32_t(image.size()), digest);
            if (wrong_digest)
                digest[0] ^= 0x80;
            // The head and the raw digest are sent as two separate replies, 5 ms and 30 ms after
            // the query.
            p.reply("hashs ", 5);
            p.reply(bytes(digest, digest + 32), 30);
        }
    }

    // Adds the record that transfer_bytes fills, so it has to run before in_transfer is set. The
    // address is parsed as hex: "1a0000" is 0x1a0000.
    void begin(const std::string& line, const std::string& address) {
        received_transfer t;
        t.command = line;
        t.address = uint32_t(std::stoul(address, nullptr, 16));
        transfers.push_back(t);
    }

    void transfer_bytes(fake_port& p, const uint8_t* b, uint32_t n) {
        received_transfer& t = transfers.back();
        const std::string ack(1, char(xmodem_ack));
        // A lone end byte is acknowledged but gets no "OK", unlike the four-byte end below. Both
        // close the transfer, so the next write is read as console text again.
        if (n == 1 && b[0] == xmodem_eot) {
            t.ended = t.empty_end = true;
            in_transfer = false;
            p.reply(ack, 1);
            return;
        }
        if (n == 4 && b[0] == xmodem_eot) {
            t.ended = true;
            in_transfer = false;
            p.reply(ack, 1);
            if (confirm_transfer)
                p.reply("OK", 10);
            return;
        }
        // Three bytes come before the data, followed by one checksum byte or two CRC bytes. A
        // 1029-byte frame in CRC mode therefore holds 1024 bytes of data.
        const size_t overhead = checksum_mode ? 4 : 5;
        if (n <= overhead)
            return; // no frame: a stray line, left unanswered
        const size_t area = n - overhead;
        t.frame_sizes.push_back(n);
        // The offset is the amount of data received so far, so the flash must be written before
        // the area is appended to the record. For a transfer at 0x100000 the second 1024-byte
        // frame starts at 0x100400. Frame numbers and checksums are not looked at, so a repeated
        // frame would be stored as new data.
        for (size_t i = 0; i < area; ++i)
            flash[t.address + uint32_t(t.data.size() + i)] = b[3 + i];
        t.data.insert(t.data.end(), b + 3, b + 3 + area);
        p.reply(ack, 1);
    }
};

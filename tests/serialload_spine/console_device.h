// A small stand-in for the board's command console on a fake port: echoes "ping", confirms "ucfg"
// once the host has switched its rate, receives block transfers after "uboot" or "fwd", and answers
// the digest query as a NOR part would, and confirms erases. Faults are switched off one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "xmodem.h"

struct console_device {
    bool echo_ping = true;
    bool confirm_ucfg = true;
    bool confirm_transfer = true;
    bool nor_part = false; // answers "hashq" with "hashs"

    std::vector<std::string> commands; // every write outside a transfer, as text
    std::vector<uint8_t> frame_types;  // type byte of every frame received
    std::vector<uint8_t> payload;      // frame data areas, fill included
    int transfers = 0;

    void attach(fake_port* port) {
        port->on_write = [this](fake_port& p, const uint8_t* bytes, uint32_t n) { receive(p, bytes, n); };
        port->on_line_rate = [this](fake_port& p, int32_t) {
            if (awaiting_rate && confirm_ucfg)
                p.reply("OK", 1);
            awaiting_rate = false;
        };
    }

  private:
    bool awaiting_rate = false;
    bool in_transfer = false;

    void receive(fake_port& p, const uint8_t* bytes, uint32_t n) {
        if (in_transfer) {
            if (n == 4 && bytes[0] == xmodem_eot) {
                in_transfer = false;
                ++transfers;
                p.reply(std::vector<uint8_t>{xmodem_ack}, 1);
                if (confirm_transfer)
                    p.reply("OK", 1);
            } else if (n > 5) {
                frame_types.push_back(bytes[0]);
                payload.insert(payload.end(), bytes + 3, bytes + n - 2);
                p.reply(std::vector<uint8_t>{xmodem_ack}, 1);
            }
            return;
        }
        std::string text(reinterpret_cast<const char*>(bytes), n);
        commands.push_back(text);
        if (text == "ping\n" && echo_ping)
            p.reply("ping", 1);
        else if (text.rfind("ucfg ", 0) == 0)
            awaiting_rate = true;
        else if (text == "uboot \n" || text.rfind("fwd", 0) == 0)
            start_transfer(p);
        else if (text.rfind("ceras ", 0) == 0 || text.rfind("seras ", 0) == 0)
            p.reply("OK", 5);
        else if (text == "hashq 0 0 0\n" && nor_part)
            p.reply("hashs " + std::string(32, '\x5a'), 2);
    }

    void start_transfer(fake_port& p) {
        in_transfer = true;
        p.reply(std::vector<uint8_t>{xmodem_crc_start}, 1);
    }
};

// Shared pieces of the wire tests: a port opened through the port layer on a fake device, the bytes
// the host wrote, and a scripted device that answers each write with the next reply of a list.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "options.h"
#include "uart.h"
#include "xmodem.h"

using bytes = std::vector<uint8_t>;

inline bytes to_bytes(std::string_view text) {
    return bytes(text.begin(), text.end());
}

inline std::vector<bytes> written() {
    std::vector<bytes> out;
    for (const auto& e : fake_platform::events_of("write"))
        out.push_back(e.data);
    return out;
}

inline std::vector<std::string> written_text() {
    std::vector<std::string> out;
    for (const auto& e : fake_platform::events_of("write"))
        out.push_back(e.text());
    return out;
}

// Answers the k-th write with replies[k] (empty: silence); after the list, with `then` every time.
inline void script_replies(fake_port* port, std::vector<std::string> replies, std::string then = "",
                           uint32_t delay_ms = 1) {
    auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
    port->on_write = [queue, then, delay_ms](fake_port& p, const uint8_t*, uint32_t) {
        std::string r = then;
        if (!queue->empty()) {
            r = queue->front();
            queue->pop_front();
        }
        if (!r.empty())
            p.reply(r, delay_ms);
    };
}

class wire_fixture : public testing::Test {
  protected:
    fake_port* port = nullptr;

    void SetUp() override {
        fake_platform::reset();
        port = fake_platform::queue_port();
        download_options.port_handle = open_uart_port("COM3");
        xmodem_init(download_options.port_handle, uart_write, uart_read);
    }
};

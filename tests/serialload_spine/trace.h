// The port log of the fake platform reduced to what the line sequences are made of: line operations,
// pauses, purges and reads, each with its virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"

inline std::vector<std::string> line_trace() {
    std::vector<std::string> out;
    for (const port_event& e : fake_platform::events()) {
        std::string at = "t=" + std::to_string(e.at_ms) + " ";
        if (e.what.rfind("escape ", 0) == 0)
            out.push_back(at + e.what.substr(7));
        else if (e.what == "sleep")
            out.push_back(at + "sleep " + std::to_string(e.a));
        else if (e.what == "purge")
            out.push_back(at + (e.a == (purge_tx_abort | purge_tx_clear)   ? "purge tx"
                                : e.a == (purge_rx_abort | purge_rx_clear) ? "purge rx"
                                                                           : "purge " + std::to_string(e.a)));
        else if (e.what == "read")
            out.push_back(at + "read " + std::to_string(e.a) + " R=" + std::to_string(e.b));
    }
    return out;
}

// The expected trace, written down step by step; it keeps the clock.
struct expected_trace {
    uint64_t t = 0;
    std::vector<std::string> steps;

    expected_trace& line(const char* op) { return add(op); }
    expected_trace& sleep(uint32_t ms) {
        add("sleep " + std::to_string(ms));
        t += ms;
        return *this;
    }
    expected_trace& purges() { return add("purge tx").add("purge rx"); }
    // A read is logged when it ends.
    expected_trace& read(uint32_t asked, uint32_t timeout_ms, uint64_t ends_at) {
        t = ends_at;
        return add("read " + std::to_string(asked) + " R=" + std::to_string(timeout_ms));
    }
    expected_trace& add(const std::string& what) {
        steps.push_back("t=" + std::to_string(t) + " " + what);
        return *this;
    }
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

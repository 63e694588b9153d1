// A fake of serialload's platform seam. Time is virtual: sleeps and read time-outs advance one clock,
// so "16 tries of 1000 ms" runs in microseconds and every pause is checked to the millisecond.
//
// A fake_port plays the device through on_write: it is called with every write the host makes and
// answers with reply(bytes, delay_ms). Reads follow the time-out record exactly: they return when n
// bytes have come, when the read's total time-out has passed, or 100 ms after the last byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct port_event {
    uint64_t at_ms;
    std::string what; // open close write read purge timeouts line event_mask queues escape sleep cursor
    std::vector<uint8_t> data; // bytes written or received
    uint32_t a = 0;            // read: bytes asked; purge: bits; timeouts: R; line: baud; sleep: ms
    uint32_t b = 0;            // timeouts: W; read: time-out in force
    std::string text() const;  // data as a string
};

class fake_port : public serial_device {
  public:
    // The device side: called after every host write, at the virtual time of the write.
    std::function<void(fake_port&, const uint8_t*, uint32_t)> on_write;
    // Called when the host changes the line rate (after the change is in force).
    std::function<void(fake_port&, int32_t)> on_line_rate;
    // Called for every line operation.
    std::function<void(fake_port&, line_op)> on_escape;

    // Queue reply bytes that become readable delay_ms after the current virtual time (after the
    // last queued byte when that is later).
    void reply(const std::vector<uint8_t>& bytes, uint32_t delay_ms = 0);
    void reply(std::string_view text, uint32_t delay_ms = 0);
    // Bytes queued but not yet read.
    size_t pending() const;

    bool fail_set_line = false;
    bool fail_event_mask = false;
    int32_t baud = 0;
    bool dtr = false, rts = false;
    uint32_t read_total_ms = 0, write_total_ms = 0; // the record in force
    bool timeouts_written = false;
    std::string name;

    bool set_line(int32_t baud) override;
    bool set_event_mask_rxchar() override;
    void setup_queues(uint32_t input_bytes, uint32_t output_bytes) override;
    void purge(unsigned bits) override;
    void set_timeouts(uint32_t read_total_ms, uint32_t write_total_ms) override;
    uint32_t read(uint8_t* buffer, uint32_t n) override;
    void wait_rx_char() override;
    uint32_t write(const uint8_t* bytes, uint32_t n) override;
    void escape(line_op op) override;

  private:
    struct timed_byte {
        uint64_t at_ms;
        uint8_t value;
    };
    std::vector<timed_byte> queue_;
    size_t head_ = 0;
};

namespace fake_platform {

// Back to virtual time 0, no ports queued, empty log, download_options at their load-time values.
void reset();
uint64_t now_ms();
void advance(uint64_t ms);

// The next platform_open_serial hands out this port; with none queued, opens fail with `failure`.
fake_port* queue_port(std::unique_ptr<fake_port> port);
fake_port* queue_port(); // a fresh port
void set_open_failure(open_result failure);
// Ports opened so far, in order (closed ones included; they live until reset).
const std::vector<fake_port*>& opened_ports();
int close_count();

const std::vector<port_event>& events();
// Just the events whose what matches, in order.
std::vector<port_event> events_of(const std::string& what);
// The log as lines "t=<ms> <what> <detail>", handy in failure messages.
std::string dump();

void set_executable_path(const std::string& path); // empty: platform_executable_path fails

// An interrupt arrives during the n-th host write (counted from reset, 1 first). The program's exit on
// an interrupt is thrown as interrupted_exit and logged as "exit interrupted".
void interrupt_at_write(int n);
// An interrupt that has come and waits to be acted on, as in a deferred stretch.
void set_interrupt_pending();
struct interrupted_exit {};
std::vector<bool> cursor_calls();

} // namespace fake_platform

/*
 * Stands in for the serial port, clock, cursor and interrupt calls in memory and records them in
 * one event log. A test queues ports, the program opens them in that order, and on_write callbacks
 * schedule reply bytes for later reads. Sleeps, reads and waits move a single clock in one shared
 * state object, which also stamps the log. An interrupt's exit is a thrown exception, so control
 * returns to the test. Call reset between tests, or ports, log, clock and interrupt flags carry
 * over.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "options.h"
#include "platform/posix_open_file.h"

namespace {

// Opening a port moves its unique_ptr from queued to owned; opened holds plain pointers to those
// same objects and owns nothing.
struct state {
    uint64_t now = 0;
    std::vector<std::unique_ptr<fake_port>> queued;
    std::vector<std::unique_ptr<fake_port>> owned;
    std::vector<fake_port*> opened;
    int closes = 0;
    open_result failure = open_result::create_failed;
    std::vector<port_event> events;
    std::string exe_path = "/opt/nyx5/bin/serialload";
    std::vector<bool> cursor;
    int interrupt_at_write = 0; // 0: never
    int writes = 0;
    bool deferring = false;
    bool interrupt_pending = false;
};

state& st() {
    static state s;
    return s;
}

void log_event(port_event e) {
    e.at_ms = st().now;
    st().events.push_back(std::move(e));
}

const char* line_op_name(line_op op) {
    switch (op) {
    case line_op::set_rts:
        return "SETRTS";
    case line_op::clr_rts:
        return "CLRRTS";
    case line_op::set_dtr:
        return "SETDTR";
    case line_op::clr_dtr:
        return "CLRDTR";
    }
    return "?";
}

} // namespace

std::string port_event::text() const {
    return std::string(data.begin(), data.end());
}

void fake_port::reply(const std::vector<uint8_t>& bytes, uint32_t delay_ms) {
    // Arrival times in the queue never decrease, and purge and read rely on that by looking only
    // at the head. At time 1000 a reply with delay 500 is due at 1500; a second with delay 100 is
    // then also due at 1500, not 1100.
    uint64_t at = st().now + delay_ms;
    if (head_ < queue_.size())
        at = std::max(at, queue_.back().at_ms);
    for (uint8_t b : bytes)
        queue_.push_back({at, b});
}

void fake_port::reply(std::string_view text, uint32_t delay_ms) {
    reply(std::vector<uint8_t>(text.begin(), text.end()), delay_ms);
}

size_t fake_port::pending() const {
    return queue_.size() - head_;
}

bool fake_port::set_line(int32_t new_baud) {
    log_event({0, "line", {}, static_cast<uint32_t>(new_baud)});
    if (fail_set_line)
        return false;
    baud = new_baud;
    if (on_line_rate)
        on_line_rate(*this, new_baud);
    return true;
}

bool fake_port::set_event_mask_rxchar() {
    log_event({0, "event_mask", {}});
    return !fail_event_mask;
}

void fake_port::setup_queues(uint32_t input_bytes, uint32_t output_bytes) {
    log_event({0, "queues", {}, input_bytes, output_bytes});
}

void fake_port::purge(unsigned bits) {
    log_event({0, "purge", {}, bits});
    if (bits & purge_rx_clear) {
        // Only what has already arrived is thrown away.
        while (head_ < queue_.size() && queue_[head_].at_ms <= st().now)
            ++head_;
    }
}

void fake_port::set_timeouts(uint32_t r, uint32_t w) {
    log_event({0, "timeouts", {}, r, w});
    read_total_ms = r;
    write_total_ms = w;
    timeouts_written = true;
}

// Moves the clock from byte to byte instead of waiting. With a total of 1000 ms, n of 4 and bytes
// due at 200, 250 and 400 from a start at 0, the limit after the second byte is min(1000, 350);
// 400 lies past it, so the clock stops at 350 and 2 is returned. The third byte stays queued.
uint32_t fake_port::read(uint8_t* buffer, uint32_t n) {
    uint64_t start = st().now;
    uint64_t total_deadline = start + read_total_ms;
    bool total_limit = read_total_ms != 0;
    uint32_t count = 0;
    uint64_t last = 0;
    while (count < n) {
        bool have = head_ < queue_.size();
        if (!have && !total_limit && count == 0)
            break; // nothing queued and no time-out: a real port would block forever
        uint64_t next_at = have ? std::max(queue_[head_].at_ms, st().now) : UINT64_MAX;
        uint64_t limit = UINT64_MAX;
        if (total_limit)
            limit = total_deadline;
        if (count > 0)
            limit = std::min(limit, last + 100);
        // With no byte queued the limit is finite here, because the check above has already left
        // the loop when neither time-out applies. A byte due exactly at the limit is still taken.
        if (!have || next_at > limit) {
            st().now = std::max(st().now, limit);
            break;
        }
        st().now = next_at;
        buffer[count++] = queue_[head_++].value;
        last = st().now;
    }
    port_event e{0, "read", std::vector<uint8_t>(buffer, buffer + count), n, read_total_ms};
    log_event(e);
    return count;
}

// Leaves the byte queued for the next read; with nothing queued it returns at once and the clock
// stands still.
void fake_port::wait_rx_char() {
    if (head_ < queue_.size())
        st().now = std::max(st().now, queue_[head_].at_ms);
    log_event({0, "wait_rx", {}});
}

uint32_t fake_port::write(const uint8_t* bytes, uint32_t n) {
    log_event({0, "write", std::vector<uint8_t>(bytes, bytes + n), n});
    if (on_write)
        on_write(*this, bytes, n);
    // The interrupt comes while this write is on its way; outside a deferred stretch it ends the program.
    if (++st().writes == st().interrupt_at_write) {
        // Writes are counted over all ports, and any reply to this one is already queued. The flag
        // is set first, so a deferred interrupt is still found when deferral ends.
        st().interrupt_pending = true;
        if (!st().deferring)
            platform_exit_interrupted();
    }
    return n;
}

void fake_port::escape(line_op op) {
    log_event({0, std::string("escape ") + line_op_name(op), {}});
    if (op == line_op::set_rts)
        rts = true;
    if (op == line_op::clr_rts)
        rts = false;
    if (op == line_op::set_dtr)
        dtr = true;
    if (op == line_op::clr_dtr)
        dtr = false;
    if (on_escape)
        on_escape(*this, op);
}

serial_device* platform_open_serial(const char* port_name, open_result* result) {
    if (st().queued.empty()) {
        *result = st().failure;
        log_event({0, std::string("open-fail ") + port_name, {}});
        return nullptr;
    }
    std::unique_ptr<fake_port> p = std::move(st().queued.front());
    st().queued.erase(st().queued.begin());
    p->name = port_name;
    // Only the owner changes, not the object, so a pointer kept from queue_port stays good after
    // the open.
    fake_port* raw = p.get();
    st().owned.push_back(std::move(p));
    st().opened.push_back(raw);
    *result = open_result::ok;
    log_event({0, std::string("open ") + port_name, {}});
    return raw;
}

void platform_close_serial(serial_device*) {
    ++st().closes;
    log_event({0, "close", {}});
}

void platform_sleep_ms(uint32_t ms) {
    // Logged before the clock moves, so the event carries the start of the sleep; a read is
    // stamped with its end.
    log_event({0, "sleep", {}, ms});
    st().now += ms;
}

bool platform_executable_path(char* buffer, size_t size) {
    // The extra byte is the terminating zero: the 24-character default path needs a buffer of 25,
    // and with 24 the call fails and writes nothing.
    if (st().exe_path.empty() || st().exe_path.size() + 1 > size)
        return false;
    std::memcpy(buffer, st().exe_path.c_str(), st().exe_path.size() + 1);
    return true;
}

bool platform_file_exists(const char* path) {
    return access(path, F_OK) == 0;
}

// Real files, read as the POSIX build reads them.
std::FILE* platform_open_for_reading(const char* name) {
    return posix_open_for_reading(name);
}

void platform_set_cursor_visible(bool visible) {
    st().cursor.push_back(visible);
    log_event({0, visible ? "cursor show" : "cursor hide", {}});
}

void platform_init_console() {}

void platform_defer_interrupts(bool defer) {
    log_event({0, defer ? "defer on" : "defer off", {}});
    // An interrupt held back during the stretch takes effect here. The pending flag stays set, so
    // switching deferral off again throws again until reset.
    st().deferring = defer;
    if (!defer && st().interrupt_pending)
        platform_exit_interrupted();
}

bool platform_interrupt_pending() {
    return st().interrupt_pending;
}

void platform_exit_interrupted() {
    log_event({0, "exit interrupted", {}});
    throw fake_platform::interrupted_exit{};
}

namespace fake_platform {

// Frees queued and opened ports alike, so pointers got earlier from queue_port or opened_ports
// must not be used afterwards.
void reset() {
    st() = state{};
    download_options = download_options_t{};
}

uint64_t now_ms() {
    return st().now;
}
void advance(uint64_t ms) {
    st().now += ms;
}

fake_port* queue_port(std::unique_ptr<fake_port> port) {
    fake_port* raw = port.get();
    st().queued.push_back(std::move(port));
    return raw;
}

fake_port* queue_port() {
    return queue_port(std::make_unique<fake_port>());
}

void set_open_failure(open_result failure) {
    st().failure = failure;
}

const std::vector<fake_port*>& opened_ports() {
    return st().opened;
}

int close_count() {
    return st().closes;
}

const std::vector<port_event>& events() {
    return st().events;
}

// The whole text must match: opens are logged with the port name, so "open" alone finds none of
// them.
std::vector<port_event> events_of(const std::string& what) {
    std::vector<port_event> out;
    for (const auto& e : st().events)
        if (e.what == what)
            out.push_back(e);
    return out;
}

std::string dump() {
    std::ostringstream o;
    for (const auto& e : st().events) {
        o << "t=" << e.at_ms << " " << e.what;
        if (e.what == "write" || e.what == "read") {
            std::string t = e.text();
            if (t.size() > 40)
                t = t.substr(0, 40) + "...(" + std::to_string(t.size()) + ")";
            for (char& c : t)
                if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
                    c = '.';
            o << " [" << t << "]";
        }
        if (e.what == "read")
            o << " asked=" << e.a << " R=" << e.b;
        if (e.what == "purge" || e.what == "sleep" || e.what == "line")
            o << " " << e.a;
        if (e.what == "timeouts")
            o << " " << e.a << "," << e.b;
        o << "\n";
    }
    return o.str();
}

void interrupt_at_write(int n) {
    st().interrupt_at_write = n;
}

// Throws nothing by itself: the exit comes when deferral is next switched off, or when the program
// acts on platform_interrupt_pending.
void set_interrupt_pending() {
    st().interrupt_pending = true;
}

void set_executable_path(const std::string& path) {
    st().exe_path = path;
}

std::vector<bool> cursor_calls() {
    return st().cursor;
}

} // namespace fake_platform

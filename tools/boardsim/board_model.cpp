/*
 * Turns host events into calls on the simulated board's console, transfer and flash code. receive,
 * line_rate and idle first record the time and the caller's output vector through begin, then work
 * on one shared board_state, and emit appends delayed replies to that vector. The flash and log
 * accessors touch the state directly, without begin.
 */
#include "board_model.h"

#include <algorithm>
#include <cstdio>

#include "board_state.h"

namespace boardsim {

// Delays add up: turnaround_ms 5 and delay_ms 20 queue the reply 25 ms after the current call. A
// silent board queues nothing.
void emit(board_state& s, uint32_t delay_ms, const std::vector<uint8_t>& bytes) {
    if (s.cfg.silent || s.silenced || bytes.empty() || !s.out)
        return;
    s.out->push_back({s.cfg.turnaround_ms + delay_ms, bytes});
}

void emit(board_state& s, uint32_t delay_ms, const std::string& text) {
    emit(s, delay_ms, std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace boardsim

using namespace boardsim;

// Deriving from board_state lets *impl_ go straight to the console, transfer and NAND functions.
struct board_model::impl : board_state {
    // Every entry point serves one call: its time and where its replies go.
    void begin(uint64_t now_ms, std::vector<timed_output>& sink) {
        now = now_ms;
        out = &sink;
    }
};

board_model::board_model(const board_config& config) : impl_(new impl) {
    impl_->cfg = config;
    impl_->nor.assign(config.nor_size, 0xFF);
}

board_model::~board_model() {
    delete impl_;
}

void board_model::receive(const uint8_t* data, size_t n, uint64_t now_ms, std::vector<timed_output>& out) {
    impl_->begin(now_ms, out);
    // Timers that fell due before these bytes count first: a quiet gap already ended the k7 line,
    // a lone EOT has already proved lone.
    idle(now_ms, out);
    console_feed(*impl_, data, n);
}

void board_model::line_rate(int32_t baud, uint64_t now_ms, std::vector<timed_output>& out) {
    board_state& s = *impl_;
    impl_->begin(now_ms, out);
    if (baud != s.host_rate) {
        s.host_rate = baud;
        s.log.push_back("rate " + std::to_string(baud));
    }
    // Checked even when the rate is unchanged, since the pending rate may equal the current one.
    // Clearing it first makes the reply go out once.
    if (s.ucfg_pending != 0 && baud == s.ucfg_pending) {
        s.ucfg_pending = 0;
        emit(s, ucfg_ok_after_switch_ms, "OK");
    }
    if (s.k7_rate_pending != 0 && baud == s.k7_rate_pending) {
        s.k7_rate_pending = 0;
        start_transfer(s, transfer_target::nor, s.k7_address, 0);
    }
}

void board_model::idle(uint64_t now_ms, std::vector<timed_output>& out) {
    impl_->begin(now_ms, out);
    console_idle(*impl_);
    transfer_idle(*impl_);
}

uint64_t board_model::next_timer_ms() const {
    // The earlier of the two, because idle serves both timers.
    return std::min(console_next_timer(*impl_), transfer_next_timer(*impl_));
}

bool board_model::wants_line_rate() const {
    return impl_->ucfg_pending != 0 || impl_->k7_rate_pending != 0;
}

const std::vector<std::string>& board_model::log() const {
    return impl_->log;
}

std::vector<uint8_t>& board_model::nor() {
    return impl_->nor;
}
const std::vector<uint8_t>& board_model::nor() const {
    return impl_->nor;
}

const std::vector<uint8_t>& board_model::loader() const {
    return impl_->loader;
}

void board_model::nand_read(uint64_t offset, uint8_t* out, size_t n) const {
    nand_read_raw(*impl_, offset, out, n);
}

void board_model::nand_write_raw(uint64_t offset, const uint8_t* data, size_t n) {
    nand_write_raw_bytes(*impl_, offset, data, n);
}

bool board_model::write_nand_dump(const std::string& path) const {
    return nand_dump(*impl_, path);
}

bool board_model::write_nor_dump(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const auto& nor = impl_->nor;
    bool ok = std::fwrite(nor.data(), 1, nor.size(), f) == nor.size();
    // fclose comes first so that it runs even after a short write; its result also counts, as
    // buffered data may fail only at that point.
    return std::fclose(f) == 0 && ok;
}

// The receiving half of the block transfer: start byte, numbered frames of seven sizes checked by
// CRC-16 or by checksum, the two kinds of end, and the faults that make the host's sender work.
#include <algorithm>
#include <array>
#include <cstring>

#include "board_state.h"

namespace boardsim {

namespace {

// Turns the host's byte stream into stored frames and answers. start_transfer must run first,
// since it resets the shared s.xfer. transfer_feed then gathers bytes in x.rx, cuts them into
// frames and hands each to take_frame, which checks it, stores it and answers. transfer_idle acts
// on what depends on time, and transfer_next_timer tells when that is next due. finish closes the
// transfer on every path, and bytes left over after the end go back to the caller through rest.
std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte starts in the high half and is shifted out bit by bit: for i = 1, 0x0100
        // reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

// A result of 0 means the byte starts no frame; transfer_feed then tries it as an end or cancel
// byte.
size_t data_area_size(uint8_t type) {
    switch (type) {
    case 0x01:
        return 128;
    case 0x02:
        return 1024;
    case 0xA3:
        return 4096;
    case 0xA4:
        return 8192;
    case 0xA0:
        return 16384;
    case 0xA1:
        return 32768;
    case 0xA2:
        return 65536;
    default:
        return 0;
    }
}

void send_byte(board_state& s, uint8_t b, uint32_t delay_ms = 0) {
    emit(s, delay_ms, std::vector<uint8_t>{b});
}

const char* end_name(int kind) {
    static const char* names[] = {"eot4", "eot1", "cancel", "timeout"};
    return names[kind];
}

// The order must match the names in end_name, which uses the value as its index.
enum end_kind { end_eot4, end_eot1, end_cancel, end_timeout };

// Programs a full block if enough bytes came, else one page transfer; bytes beyond the chosen size
// are dropped. The end is summed in 64 bits so that a high address cannot wrap past the device
// check.
void commit_nand(board_state& s) {
    transfer_state& x = s.xfer;
    size_t n = 0;
    if (x.nand_data.size() >= nand_block_bytes)
        n = nand_block_bytes;
    else if (x.nand_data.size() >= nand_page_transfer_bytes)
        n = nand_page_transfer_bytes;
    if (n == 0 || x.address + uint64_t(n) > nand_device_bytes) {
        emit(s, 0, "NG");
        return;
    }
    nand_program(s, x.address, x.nand_data.data(), n);
    emit(s, 0, "OK");
}

void finish(board_state& s, end_kind kind) {
    transfer_state& x = s.xfer;
    x.active = false;
    s.log.push_back("xfer frames=" + std::to_string(x.frames) + " bytes=" + std::to_string(x.bytes) +
                    (x.crc ? " crc " : " sum ") + end_name(kind));
    // Only the four-byte end gets a result. After the others NAND data stays unprogrammed, while
    // NOR frames are already written by store.
    if (kind != end_eot4)
        return;
    // Leaving here also skips the NAND programming and the switch to loader mode.
    if (s.cfg.no_transfer_ok)
        return;
    switch (x.target) {
    case transfer_target::nor:
        emit(s, 0, "OK");
        break;
    case transfer_target::loader:
        emit(s, 0, "OK");
        if (!s.loader_mode) {
            s.loader_mode = true;
            s.log.push_back("mode flash-loader");
        }
        break;
    case transfer_target::nand:
        commit_nand(s);
        break;
    }
}

void store(board_state& s, const uint8_t* data, size_t n) {
    transfer_state& x = s.xfer;
    switch (x.target) {
    case transfer_target::nor: {
        // x.bytes is the offset of this frame, so it may grow only after the copy. Bytes past the
        // end of the NOR are dropped but still counted.
        uint64_t at = uint64_t(x.address) + x.bytes;
        if (at < s.nor.size())
            std::memcpy(s.nor.data() + at, data, std::min<uint64_t>(n, s.nor.size() - at));
        break;
    }
    case transfer_target::loader:
        s.loader.insert(s.loader.end(), data, data + n);
        break;
    case transfer_target::nand: {
        // Keeps the buffer to one block at most: once it is full, room is 0 and later frames are
        // only counted.
        size_t room = nand_block_bytes - std::min<size_t>(x.nand_data.size(), nand_block_bytes);
        x.nand_data.insert(x.nand_data.end(), data, data + std::min(n, room));
        break;
    }
    }
    x.bytes += n;
    ++x.frames;
}

void take_frame(board_state& s, const uint8_t* frame, size_t area) {
    transfer_state& x = s.xfer;
    // Counts repeated and bad frames too, and start_transfer does not reset it, so the configured
    // fault numbers run on across transfers.
    int reception = ++s.frame_receptions;
    if (s.cfg.silent_after_frame > 0 && reception >= s.cfg.silent_after_frame)
        s.silenced = true;
    if (reception == s.cfg.cancel_at_frame) {
        emit(s, 0, std::vector<uint8_t>{ctl_can, ctl_can});
        finish(s, end_cancel);
        return;
    }
    // Refused unchecked and unstored. The repeat gets the next reception number, so one entry
    // costs one refusal.
    if (s.cfg.nak_frames.count(reception)) {
        send_byte(s, ctl_nak);
        return;
    }
    uint8_t block = frame[1];
    const uint8_t* data = frame + 3;
    // The third byte is the complement of the block number: 0x05 goes with 0xFA.
    bool good = static_cast<uint8_t>(block + frame[2]) == 0xFF;
    if (good && x.crc) {
        uint16_t sent = static_cast<uint16_t>(frame[3 + area] << 8 | frame[4 + area]);
        good = crc16_xmodem(data, area) == sent;
    } else if (good) {
        uint8_t sum = 0;
        for (size_t i = 0; i < area; ++i)
            sum = static_cast<uint8_t>(sum + data[i]);
        good = sum == frame[3 + area];
    }
    // Only the expected block is stored. The cast below lets the predecessor of 0 be 255, and
    // x.frames > 0 keeps a first frame from passing as a repeat.
    if (good && block == x.expected_block) {
        store(s, data, area);
        ++x.expected_block;
        send_byte(s, ctl_ack);
    } else if (good && x.frames > 0 && block == static_cast<uint8_t>(x.expected_block - 1)) {
        // The host missed our ACK and sent the frame again: it is already stored.
        send_byte(s, ctl_ack);
    } else {
        send_byte(s, ctl_nak);
    }
}

} // namespace

uint16_t crc16_xmodem(const uint8_t* data, size_t n) {
    static const std::array<uint16_t, 256> table = make_crc_table();
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

void start_transfer(board_state& s, transfer_target target, uint32_t address, uint32_t start_delay_ms) {
    transfer_state& x = s.xfer;
    // Clears leftovers of an earlier transfer, so every field set below must come after it.
    x = transfer_state{};
    x.active = true;
    x.target = target;
    x.address = address;
    x.crc = !s.cfg.checksum_mode;
    x.started_ms = s.now;
    x.start_byte_due_ms = s.now + start_delay_ms;
    x.last_rx_ms = s.now;
    // store appends loader frames, so an old loader has to go first.
    if (target == transfer_target::loader)
        s.loader.clear();
    send_byte(s, x.crc ? ctl_crc_start : ctl_nak, start_delay_ms);
}

void transfer_feed(board_state& s, const uint8_t* data, size_t n, std::vector<uint8_t>& rest) {
    transfer_state& x = s.xfer;
    x.last_rx_ms = s.now;
    // The end byte was already acknowledged; only its zeros are counted now. With one zero seen, a
    // chunk 00 00 41 completes the end and leaves 41 in rest.
    if (x.eot_pending) {
        size_t i = 0;
        while (i < n && x.eot_zeros < 3 && data[i] == 0) {
            ++x.eot_zeros;
            ++i;
        }
        if (x.eot_zeros == 3)
            finish(s, end_eot4);
        else if (i < n)
            finish(s, end_eot1);
        rest.assign(data + i, data + n);
        return;
    }

    x.rx.insert(x.rx.end(), data, data + n);
    size_t pos = 0;
    while (x.active && pos < x.rx.size()) {
        uint8_t type = x.rx[pos];
        size_t area = data_area_size(type);
        if (area) {
            // Type, block and complement, then data and check: type 0x01 with CRC needs 3 + 128 +
            // 2 = 133 bytes. A shorter piece waits in x.rx for the next call.
            size_t need = 3 + area + (x.crc ? 2 : 1);
            if (x.rx.size() - pos < need)
                break;
            take_frame(s, x.rx.data() + pos, area);
            pos += need;
            continue;
        }
        if (type == ctl_eot) {
            size_t after = x.rx.size() - pos - 1;
            size_t zeros = 0;
            while (zeros < after && zeros < 3 && x.rx[pos + 1 + zeros] == 0)
                ++zeros;
            send_byte(s, ctl_ack);
            if (zeros == 3) {
                pos += 4;
                finish(s, end_eot4);
            } else if (zeros == after) {
                // The chunk ends here: the rest of a four-byte end may still be on its way.
                x.eot_pending = true;
                x.eot_zeros = static_cast<int>(zeros);
                x.eot_ms = s.now;
                pos = x.rx.size();
            } else {
                pos += 1 + zeros;
                finish(s, end_eot1);
            }
            continue;
        }
        if (type == ctl_can) {
            ++pos;
            finish(s, end_cancel);
            continue;
        }
        // Not the start of a frame: drop what came and ask for the frame again.
        pos = x.rx.size();
        send_byte(s, ctl_nak);
    }
    // take_frame may have ended the transfer by a cancel; pos has still moved past that frame, so
    // it does not show up in rest.
    if (x.active) {
        x.rx.erase(x.rx.begin(), x.rx.begin() + static_cast<std::ptrdiff_t>(pos));
    } else {
        rest.assign(x.rx.begin() + static_cast<std::ptrdiff_t>(std::min(pos, x.rx.size())), x.rx.end());
        x.rx.clear();
    }
}

void transfer_idle(board_state& s) {
    transfer_state& x = s.xfer;
    if (!x.active)
        return;
    if (x.eot_pending) {
        if (s.now >= x.eot_ms + eot_zeros_window_ms)
            finish(s, end_eot1);
        return;
    }
    // last_rx_ms stays as it is, so the give-up time still runs from the last byte received.
    if (!x.rx.empty() && s.now >= x.last_rx_ms + partial_frame_ms) {
        x.rx.clear();
        send_byte(s, ctl_nak);
        return;
    }
    // Until a frame is stored the wait runs from the start, so stray bytes cannot prolong it.
    uint64_t since = x.frames == 0 ? x.started_ms : x.last_rx_ms;
    if (s.now >= since + transfer_give_up_ms) {
        finish(s, end_timeout);
        return;
    }
    if (x.frames == 0 && x.rx.empty() && s.now >= x.start_byte_due_ms + start_repeat_ms) {
        // Moving the due time spaces the repeats by start_repeat_ms.
        x.start_byte_due_ms = s.now;
        send_byte(s, x.crc ? ctl_crc_start : ctl_nak);
    }
}

// Must mirror the conditions of transfer_idle, so that a call at the returned time finds something
// to do. UINT64_MAX means no timer is running.
uint64_t transfer_next_timer(const board_state& s) {
    const transfer_state& x = s.xfer;
    if (!x.active)
        return UINT64_MAX;
    if (x.eot_pending)
        return x.eot_ms + eot_zeros_window_ms;
    uint64_t since = x.frames == 0 ? x.started_ms : x.last_rx_ms;
    uint64_t t = since + transfer_give_up_ms;
    if (!x.rx.empty())
        t = std::min(t, x.last_rx_ms + partial_frame_ms);
    else if (x.frames == 0)
        t = std::min(t, x.start_byte_due_ms + start_repeat_ms);
    return t;
}

} // namespace boardsim

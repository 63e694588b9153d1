// The board's command console: download mode and flash loader mode answer the same lines; the k7
// wake-up and its transfer line, which carry no line end, are recognised here too.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "board_state.h"

namespace boardsim {

namespace {

// The host reads the prompt after the k7 transfer line until it has been quiet for 100 ms; a start
// byte inside that window would be read and dropped with it.
constexpr uint32_t k7_start_after_prompt_ms = 150;
// The digest goes out as a separate output this long after the text of the reply.
constexpr uint32_t digest_after_reply_ms = 20;
constexpr size_t longest_line = 256;

const char* const k7_transfer_prefix = "fwd 16 15 ";
const char* const shell_prompt = "\r\nroot:~# ";

std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// strtoll has to use up the whole word, so "12x" and a lone "-" give nothing. A minus sign is
// accepted, which is why callers test the range themselves. In base 16 a leading 0x is optional,
// and a number too big for the type comes back as its limit.
std::optional<int64_t> number(const std::string& word, int base) {
    if (word.empty())
        return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, base);
    if (*end != '\0')
        return std::nullopt;
    return v;
}

bool nand_commands(const board_state& s) {
    return s.cfg.nand || s.loader_mode;
}

// Hashes from digest_address, which the latest transfer command set, not from the start given to
// hashq. Both ends are clipped to the flash: with 0x1000 bytes of NOR, address 0xF00 and length
// 0x200, only 0x100 bytes are hashed. An address past the end gives the digest of no bytes.
std::vector<uint8_t> nor_digest(const board_state& s, uint64_t length) {
    uint64_t start = std::min<uint64_t>(s.digest_address, s.nor.size());
    uint64_t n = std::min<uint64_t>(length, s.nor.size() - start);
    std::vector<uint8_t> digest(32);
    unsigned size = 0;
    EVP_Digest(s.nor.data() + start, n, digest.data(), &size, EVP_sha256(), nullptr);
    if (s.cfg.wrong_digest)
        digest[5] ^= 0x5A;
    return digest;
}

// Both ends are clipped, so a start past the flash erases nothing and is still answered with OK.
void erase_nor(board_state& s, uint64_t start, uint64_t length) {
    uint64_t a = std::min<uint64_t>(start, s.nor.size());
    uint64_t b = std::min<uint64_t>(start + length, s.nor.size());
    std::fill(s.nor.begin() + static_cast<std::ptrdiff_t>(a), s.nor.begin() + static_cast<std::ptrdiff_t>(b),
              0xFF);
    emit(s, s.cfg.erase_delay_ms, "OK");
}

void k7_transfer_line(board_state& s, const std::string& text) {
    s.log.push_back("cmd " + escape_for_log(text));
    if (s.cfg.silent)
        return;
    auto w = split(text);
    std::optional<int64_t> baud, address;
    // Nine words are needed: three from the prefix, the baud rate in decimal, four that are not
    // looked at, and the address in hex. A line that does not fit is logged, gets no reply and
    // does not arm a transfer.
    if (w.size() == 9) {
        baud = number(w[3], 10);
        address = number(w[8], 16);
    }
    if (!baud || !address || *baud <= 0)
        return;
    s.k7_line_seen = true;
    s.k7_baud = static_cast<int32_t>(*baud);
    s.k7_address = static_cast<uint32_t>(*address);
    emit(s, 0, "\r\nset baud " + std::to_string(*baud) + "\r\n");
}

// "\r\n": the shell prompt; after a transfer line it also arms the transfer, which starts once the
// host runs at the line's rate.
void bare_line_end(board_state& s) {
    emit(s, 0, shell_prompt);
    if (!s.k7_line_seen)
        return;
    // Cleared before the transfer is set up, so a second "\r\n" gets a prompt and nothing more.
    s.k7_line_seen = false;
    s.digest_address = s.k7_address;
    if (s.host_rate == s.k7_baud) {
        start_transfer(s, transfer_target::nor, s.k7_address, k7_start_after_prompt_ms);
    } else {
        // With the host at 115200 and 921600 in the line, nothing starts here; the rate is only
        // noted.
        s.k7_rate_pending = s.k7_baud;
    }
}

void wake(board_state& s) {
    s.log.push_back("cmd " + escape_for_log(s.cfg.wake_keyword));
    if (s.cfg.silent)
        return;
    if (s.cfg.k7_hash_prompt && !s.k7_download_mode)
        return; // the board sits at its shell: only "\r\n" gets an answer
    emit(s, 0, "\r\n" + s.cfg.download_prompt);
}

// Takes one line with its end still attached: raw decides where the exact ending counts, text
// supplies the words. A wrong word count or a bad argument leads to no reply, so the host sees
// silence and the log is the only trace.
void command(board_state& s, const std::string& raw) {
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.rfind(k7_transfer_prefix, 0) == 0) {
        k7_transfer_line(s, text);
        // The line end arrived before the quiet timer could take the transfer line by itself, so
        // both steps run here, in the same order and with the same two log entries. A lone "\n"
        // does not count as the second step.
        if (raw.size() >= text.size() + 2 && raw.compare(text.size(), 2, "\r\n") == 0) {
            s.log.push_back("cmd \\r\\n");
            if (!s.cfg.silent)
                bare_line_end(s);
        }
        return;
    }
    s.log.push_back("cmd " + escape_for_log(raw));
    if (s.cfg.silent)
        return;
    if (raw == "\r\n") {
        bare_line_end(s);
        return;
    }
    auto w = split(text);
    if (w.empty())
        return;
    const std::string& name = w[0];
    auto arg = [&](size_t i, int base) { return i < w.size() ? number(w[i], base) : std::nullopt; };

    if (name == "ping" && w.size() == 1) {
        // The count goes up even for the ping that is left unanswered, so only the first one is
        // missed.
        if (++s.pings == 1 && s.cfg.miss_first_ping)
            return;
        emit(s, 0, "ping");
    } else if (name == "ucfg" && w.size() == 4) {
        auto baud = arg(1, 10);
        if (!baud || *baud <= 0 || s.cfg.no_ucfg_ok)
            return;
        // At an unchanged rate there is no switch to wait for, so the OK is scheduled now and an
        // older pending rate is dropped. Otherwise the new rate is noted and nothing is sent from
        // here.
        if (*baud == s.host_rate) {
            emit(s, ucfg_ok_same_rate_ms, "OK");
            s.ucfg_pending = 0;
        } else {
            s.ucfg_pending = static_cast<int32_t>(*baud);
        }
    } else if ((name == "fwd" || name == "fwd16k") && w.size() == 4 && w[1] == "0") {
        // The pin only has to parse; its value is not used.
        auto pin = arg(2, 10);
        auto address = arg(3, 16);
        if (!pin || !address)
            return;
        s.digest_address = static_cast<uint32_t>(*address);
        start_transfer(s, transfer_target::nor, s.digest_address, 0);
    } else if (name == "uboot" && w.size() == 1) {
        start_transfer(s, transfer_target::loader, 0, 0);
    } else if (name == "hashq" && w.size() == 4) {
        auto length = arg(1, 10);
        auto start = arg(2, 16);
        if (!length || !start || *length < 0 || s.cfg.nand)
            return;
        emit(s, 0, "hashs ");
        emit(s, digest_after_reply_ms, nor_digest(s, static_cast<uint64_t>(*length)));
    } else if (name == "ceras" && w.size() == 3) {
        erase_nor(s, 0, s.nor.size());
    } else if (name == "seras" && w.size() == 5) {
        auto start = arg(1, 16);
        auto length = arg(2, 16);
        if (!start || !length || *start < 0 || *length < 0)
            return;
        erase_nor(s, static_cast<uint64_t>(*start), static_cast<uint64_t>(*length));
    } else if (name == "ATXX") {
        // Nothing is sent back, but with k7_hash_prompt set wake() stays silent until this has
        // happened.
        s.k7_download_mode = true;
    } else if (nand_commands(s)) {
        if (name == "snb" && w.size() == 2) {
            std::vector<uint8_t> id;
            for (int32_t b : s.cfg.chip_id)
                id.push_back(static_cast<uint8_t>(b));
            emit(s, 0, id);
        } else if (name == "snr" && w.size() == 5) {
            auto page = arg(1, 16);
            auto length = arg(3, 10);
            if (!page || !length || *page < 0 || *length <= 0 || *page > UINT32_MAX)
                return;
            // The page is hex and the length decimal: "snr 40 0 2052 0" asks for 2052 bytes of
            // page 64, the first page of block 1. A page past the device gives an empty vector,
            // and then nothing is sent.
            auto bytes = nand_page_reply(s, static_cast<uint32_t>(*page),
                                         static_cast<uint32_t>(std::min<int64_t>(*length, UINT32_MAX)));
            if (!bytes.empty())
                emit(s, 0, bytes);
        } else if (name == "sfwd" && w.size() == 4) {
            auto address = arg(3, 16);
            if (!address || *address < 0 || *address > UINT32_MAX)
                return;
            start_transfer(s, transfer_target::nand, static_cast<uint32_t>(*address), 0);
        } else if (name == "sne" && w.size() == 3) {
            auto address = arg(1, 16);
            auto length = arg(2, 16);
            if (!address || !length || *address < 0 || *length <= 0)
                return;
            // Every block the range touches is erased whole. Address 0x21000 with length 0x21001
            // starts at block 1 and its last byte is the first of block 2, so both go.
            uint64_t first = static_cast<uint64_t>(*address) / nand_block_bytes;
            uint64_t last =
                (static_cast<uint64_t>(*address) + static_cast<uint64_t>(*length) - 1) / nand_block_bytes;
            // Tested before the loop, so a range that runs past the device erases nothing. A block
            // that refuses ends the loop with NG, and the blocks before it stay erased.
            bool ok = last < nand_block_count;
            for (uint64_t b = first; ok && b <= last; ++b)
                ok = nand_erase(s, static_cast<uint32_t>(b));
            emit(s, 0, ok ? "OK" : "NG");
        }
    }
    // "disc", "WDTRST" and anything unknown: logged above, nothing more.
}

// True as soon as the prefix is there, even if the rest is still arriving; each further text byte
// moves the quiet deadline on.
bool is_k7_transfer_line(const std::string& line) {
    return line.rfind(k7_transfer_prefix, 0) == 0;
}

} // namespace

// Keeps a log entry on one line: byte 0x04 becomes \x04, and a line end shows as \r\n in letters.
std::string escape_for_log(const std::string& raw) {
    std::string shown;
    for (unsigned char c : raw) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            static const char hex[] = "0123456789abcdef";
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void console_feed(board_state& s, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(data[i]);
        if (s.xfer.active) {
            // A command started a transfer: the bytes after it belong to the receiver.
            std::vector<uint8_t> rest;
            transfer_feed(s, data + i, n - i, rest);
            // What follows the transfer is console input again, and a command in it may start
            // another transfer, which the nested call then handles.
            if (!rest.empty())
                console_feed(s, rest.data(), rest.size());
            return;
        }
        // Other lines keep their "\r" until "\n" comes, because command() looks at the exact
        // ending.
        if (c == '\n' || (c == '\r' && s.line == "ATXX")) {
            s.line += c;
            std::string line;
            // The line is emptied before the command runs, so the next byte starts a fresh one.
            line.swap(s.line);
            command(s, line);
            continue;
        }
        // Stray protocol bytes (the ACK that confirms a cancel, an EOT sent once more) are no text.
        if (c != '\r' && (data[i] < 0x20 || data[i] >= 0x7F))
            continue;
        s.line += c;
        s.line_last_ms = s.now;
        // The keyword has no line end, so it is looked for at the tail of the line after each byte
        // kept. Text in front of it is thrown away with it.
        const std::string& key = s.cfg.wake_keyword;
        if (!key.empty() && s.line.size() >= key.size() &&
            s.line.compare(s.line.size() - key.size(), key.size(), key) == 0) {
            s.line.clear();
            wake(s);
            continue;
        }
        // Input without a line end cannot grow without limit: the 257th character gets it logged
        // and dropped, not run.
        if (s.line.size() > longest_line) {
            s.log.push_back("cmd " + escape_for_log(s.line));
            s.line.clear();
        }
    }
}

// Taking the line out of s.line also stops its timer, and the "\r\n" that follows then arrives as
// a bare line end.
void console_idle(board_state& s) {
    if (is_k7_transfer_line(s.line) && s.now >= s.line_last_ms + k7_line_quiet_ms) {
        std::string text;
        text.swap(s.line);
        k7_transfer_line(s, text);
    }
}

// Must name the same moment that console_idle tests; UINT64_MAX means no timer is running.
uint64_t console_next_timer(const board_state& s) {
    return is_k7_transfer_line(s.line) ? s.line_last_ms + k7_line_quiet_ms : UINT64_MAX;
}

} // namespace boardsim

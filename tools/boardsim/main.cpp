// boardsim: plays a board on a pseudo-terminal until SIGTERM or SIGINT, then writes its log and the
// flash contents. The first line on stdout names the slave for the host to open.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "board_model.h"
#include "pty_line.h"
#include "sim_options.h"

namespace {

constexpr size_t read_chunk = 65536;
// The same rate that open_pty_line sets, so check_rate reports nothing until the host picks
// another.
constexpr int32_t default_rate = 115200;

// Monotonic, so a change of the system time cannot shift replies or timers.
uint64_t clock_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

// Appends to bytes, so a caller that reuses the vector clears it first. A read error returns false
// with the part read so far left in it.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool load_images(const sim_options& o, board_model& model) {
    std::vector<uint8_t> bytes;
    if (!o.nor_image.empty()) {
        if (!read_whole_file(o.nor_image, bytes)) {
            std::fprintf(stderr, "boardsim: cannot read %s\n", o.nor_image.c_str());
            return false;
        }
        // An image longer than the flash is cut off, and a shorter one leaves the rest of the
        // flash as the model set it up.
        std::copy_n(bytes.begin(), std::min(bytes.size(), model.nor().size()), model.nor().begin());
    }
    if (!o.nand_image.empty()) {
        bytes.clear();
        if (!read_whole_file(o.nand_image, bytes)) {
            std::fprintf(stderr, "boardsim: cannot read %s\n", o.nand_image.c_str());
            return false;
        }
        // Erased blocks are left out so that the device stays sparse.
        const size_t block = 135168;
        // The step is one block, 64 pages of 2112 bytes, and the last piece may be short: 300000
        // bytes give two full blocks and 29664 bytes.
        for (size_t at = 0; at < bytes.size(); at += block) {
            size_t n = std::min(block, bytes.size() - at);
            if (std::any_of(bytes.begin() + at, bytes.begin() + at + n, [](uint8_t b) { return b != 0xFF; }))
                model.nand_write_raw(at, bytes.data() + at, n);
        }
    }
    return true;
}

// Each output is tried even if an earlier one failed; that is why the call stands before "&& ok".
bool write_results(const sim_options& o, const board_model& model) {
    bool ok = true;
    if (!o.log.empty()) {
        FILE* f = std::fopen(o.log.c_str(), "w");
        ok = f != nullptr;
        if (f) {
            for (const std::string& line : model.log())
                std::fprintf(f, "%s\n", line.c_str());
            ok = std::fclose(f) == 0;
        }
    }
    if (!o.nor_dump.empty())
        ok = model.write_nor_dump(o.nor_dump) && ok;
    if (!o.nand_dump.empty())
        ok = model.write_nand_dump(o.nand_dump) && ok;
    if (!ok)
        std::fprintf(stderr, "boardsim: cannot write the results\n");
    return ok;
}

// Moves bytes between the model and the master side: replies wait in a queue for their time, and with
// pacing both directions are held to the line rate (10 bits a byte).
struct server {
    // Model and line are held by reference, so both must outlive the server.
    server(board_model& m, const pty_line& l, bool p) : model(m), line(l), pace(p) {}

    board_model& model;
    const pty_line& line;
    bool pace;
    // Zero point of the millisecond clock that the model is given.
    uint64_t start_us = clock_us();

    struct pending {
        uint64_t due_us;
        std::vector<uint8_t> bytes;
    };
    std::deque<pending> queue;
    std::vector<uint8_t> tx; // due, not yet written
    size_t tx_done = 0;
    int32_t rate = default_rate;
    // When each direction has finished carrying its earlier bytes; used only with pacing.
    uint64_t tx_free_us = 0, rx_free_us = 0;
    // The model's calls append here and schedule() empties it, so each such call is followed by
    // schedule().
    std::vector<timed_output> out;
    std::vector<uint8_t> rx = std::vector<uint8_t>(read_chunk);

    uint64_t now_ms(uint64_t now) const { return (now - start_us) / 1000; }

    // A reply is not allowed to overtake one queued earlier. If one is due at 200 ms and another
    // with no delay is made at 50 ms, the second also waits until 200 ms. This keeps due times
    // ascending, so run_timers and wake_at need to look only at the front.
    void schedule(uint64_t now) {
        for (timed_output& o : out) {
            uint64_t due = now + uint64_t(o.delay_ms) * 1000;
            if (!queue.empty())
                due = std::max(due, queue.back().due_us);
            queue.push_back({due, std::move(o.bytes)});
        }
        out.clear();
    }

    void check_rate(uint64_t now) {
        int32_t r = pty_line_rate(line);
        // A rate of 0 means it could not be read, and the last known one stays in force.
        if (r <= 0 || r == rate)
            return;
        rate = r;
        model.line_rate(r, now_ms(now), out);
        schedule(now);
    }

    // A pace step: about 10 ms of the line, and what it costs.
    size_t pace_chunk() const { return std::max<size_t>(16, size_t(rate) / 1000); }
    // At 115200 a step is 115 bytes and takes 9982 microseconds.
    uint64_t line_time_us(size_t n) const { return uint64_t(n) * 10000000u / uint64_t(std::max(rate, 1)); }

    // The model's timers run before the queue is emptied, so a reply without delay can go out in
    // the same pass. New bytes are added behind a half-written tx, which leaves tx_done valid.
    void run_timers(uint64_t now) {
        if (model.next_timer_ms() <= now_ms(now)) {
            model.idle(now_ms(now), out);
            schedule(now);
        }
        while (!queue.empty() && queue.front().due_us <= now) {
            tx.insert(tx.end(), queue.front().bytes.begin(), queue.front().bytes.end());
            queue.pop_front();
        }
    }

    void write_due(uint64_t now) {
        while (tx_done < tx.size()) {
            size_t n = tx.size() - tx_done;
            if (pace) {
                if (now < tx_free_us)
                    return;
                n = std::min(n, pace_chunk());
            }
            // The master does not block, so a full line returns an error at once; tx_done
            // remembers where to go on.
            ssize_t w = write(line.master, tx.data() + tx_done, n);
            if (w <= 0)
                return; // the host is not reading: wait for room
            tx_done += size_t(w);
            if (pace) {
                // Counting from now when the line has been idle keeps unused time from being saved
                // up for a burst.
                tx_free_us = std::max(tx_free_us, now) + line_time_us(size_t(w));
                now = clock_us();
            }
        }
        tx.clear();
        tx_done = 0;
    }

    // With pacing one step is taken, and rx_free_us then holds off the next read until the line
    // would have carried it. The remaining bytes wait in the pseudo-terminal.
    void read_input(uint64_t now) {
        size_t n = pace ? std::min(rx.size(), pace_chunk()) : rx.size();
        ssize_t got = read(line.master, rx.data(), n);
        if (got <= 0)
            return;
        if (pace)
            rx_free_us = std::max(rx_free_us, now) + line_time_us(size_t(got));
        model.receive(rx.data(), size_t(got), now_ms(now), out);
        schedule(now);
    }

    // The time poll may sleep until, in microseconds.
    uint64_t wake_at(uint64_t now) const {
        uint64_t t = now + 1000000;
        uint64_t timer = model.next_timer_ms();
        // UINT64_MAX means no timer, and multiplying it would wrap around to a bogus time.
        if (timer != UINT64_MAX)
            t = std::min(t, start_us + timer * 1000);
        if (!queue.empty())
            t = std::min(t, queue.front().due_us);
        // Neither polled descriptor reports a rate change, so while the model waits for one the
        // rate is looked at every millisecond.
        if (model.wants_line_rate())
            t = std::min(t, now + 1000);
        if (pace && tx_done < tx.size())
            t = std::min(t, std::max(tx_free_us, now));
        if (pace && rx_free_us > now)
            t = std::min(t, rx_free_us);
        return t;
    }

    // Each pass sends what is due, sleeps until the next event or deadline, then looks at the rate
    // and the input. Returns 0 on a stop signal and 1 when polling fails.
    int serve(int signal_fd) {
        check_rate(clock_us());
        for (;;) {
            uint64_t now = clock_us();
            run_timers(now);
            write_due(now);
            now = clock_us();
            // Events are asked for only when they can be acted on; otherwise poll would return at
            // once and the loop would spin until the pacing time is over.
            bool can_read = !pace || rx_free_us <= now;
            bool want_write = tx_done < tx.size() && (!pace || tx_free_us <= now);
            pollfd fds[2] = {{line.master, short((can_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0},
                             {signal_fd, POLLIN, 0}};
            uint64_t until = wake_at(now);
            uint64_t wait_us = until > now ? until - now : 0;
            timespec timeout{time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000};
            int r = ppoll(fds, 2, &timeout, nullptr);
            // After EINTR both revents are still 0, so the pass goes on and does nothing with
            // them.
            if (r < 0 && errno != EINTR) {
                std::perror("boardsim: poll");
                return 1;
            }
            if (fds[1].revents & POLLIN)
                return 0;
            now = clock_us();
            // The host sets its rate before it writes at it: look at the rate before the bytes.
            check_rate(now);
            if (fds[0].revents & POLLIN)
                read_input(now);
        }
    }
};

} // namespace

// Exits with 2 for bad options or unreadable images, and 1 for failures later on.
int main(int argc, char** argv) {
    sim_options options;
    if (!parse_sim_options(argc, argv, options))
        return 2;
    board_model model(options.board);
    if (!load_images(options, model))
        return 2;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // The signals must be blocked to arrive through signal_fd; unblocked they would end the
    // process before the results are written.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("boardsim: signalfd");
        return 1;
    }

    pty_line line;
    if (!open_pty_line(line))
        return 1;
    if (!options.link.empty()) {
        // symlink fails if the name exists, so a link left from an earlier run is removed first.
        unlink(options.link.c_str());
        if (symlink(line.slave_path.c_str(), options.link.c_str()) != 0) {
            std::fprintf(stderr, "boardsim: cannot link %s: %s\n", options.link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // Printed once the link is in place, and flushed because stdout to a pipe is buffered and a
    // waiting host would not see the line.
    std::printf("pty %s\n", line.slave_path.c_str());
    std::fflush(stdout);

    server s(model, line, options.pace);
    int status = s.serve(signal_fd);
    if (!options.link.empty())
        unlink(options.link.c_str());
    // Runs even after serve has failed, so the log and dumps still show how far it got.
    if (!write_results(options, model))
        status = 1;
    return status;
}

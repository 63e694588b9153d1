// The serial port on POSIX systems: a tty opened for exclusive use, in raw 8N1, with the Windows
// time-out record (total read time-out, 100 ms between bytes, 1 ms per byte written) played by poll()
// against a monotonic clock.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#ifdef __linux__
// termios2 carries any baud rate; it cannot share a translation unit with <termios.h>.
#include <asm/termios.h>
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;
#else
#include <sys/ioctl.h>
#include <termios.h>
#endif

#include "platform/platform.h"
#include "platform/posix_interrupts.h"

namespace {

constexpr uint32_t interval_ms = 100;

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Waits for events on fd until deadline_ms (UINT64_MAX: for ever); the revents, 0 on time-out. An
// interrupt does not end the wait: a frame on the line is never cut short, and the board's reply to it is
// taken before the transfer is ended; otherwise that reply would reach the next run after its purge.
short wait_for(int fd, short events, uint64_t deadline_ms) {
    for (;;) {
        int timeout = -1;
        if (deadline_ms != UINT64_MAX) {
            uint64_t now = monotonic_ms();
            if (now >= deadline_ms)
                return 0;
            uint64_t left = deadline_ms - now;
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout);
        if (r > 0)
            return p.revents;
        if (r < 0 && errno != EINTR)
            return POLLERR;
    }
}

#ifdef __linux__
using line_settings = termios2;

bool get_settings(int fd, line_settings* s) {
    return ioctl(fd, TCGETS2, s) == 0;
}
bool put_settings(int fd, const line_settings* s) {
    return ioctl(fd, TCSETS2, s) == 0;
}

void set_speed(line_settings* s, int32_t baud) {
    s->c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    s->c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    s->c_ispeed = static_cast<speed_t>(baud);
    s->c_ospeed = static_cast<speed_t>(baud);
}

void make_raw(line_settings* s) {
    s->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    s->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    s->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    s->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    s->c_cflag |= CS8;
    s->c_cc[VMIN] = 0;
    s->c_cc[VTIME] = 0;
}

bool flush(int fd, int queue) {
    return ioctl(fd, TCFLSH, queue) == 0;
}

bool exclusive_use_set(int fd) {
    int flag = 0;
    return ioctl(fd, TIOCGEXCL, &flag) == 0 && flag != 0;
}
#else
using line_settings = termios;

bool get_settings(int fd, line_settings* s) {
    return tcgetattr(fd, s) == 0;
}
bool put_settings(int fd, const line_settings* s) {
    return tcsetattr(fd, TCSANOW, s) == 0;
}

bool set_speed(line_settings* s, int32_t baud) {
    struct rate {
        int32_t baud;
        speed_t code;
    };
    static const rate rates[] = {{9600, B9600},   {19200, B19200},   {38400, B38400},
                                 {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const rate& r : rates)
        if (r.baud == baud)
            return cfsetspeed(s, r.code) == 0;
    return cfsetspeed(s, static_cast<speed_t>(baud)) == 0;
}

void make_raw(line_settings* s) {
    cfmakeraw(s);
    s->c_cc[VMIN] = 0;
    s->c_cc[VTIME] = 0;
}

bool flush(int fd, int queue) {
    return tcflush(fd, queue) == 0;
}

// Without a way to ask, an open that root could force is taken as free.
bool exclusive_use_set(int) {
    return false;
}
#endif

class posix_serial_port : public serial_device {
  public:
    explicit posix_serial_port(int fd) : fd_(fd) { posix_hold_port(fd); }
    // Released before it is dropped: an interrupt in between releases it once more, harmlessly, where
    // the other order would leave it claimed.
    ~posix_serial_port() override {
        posix_release_and_close(fd_);
        posix_drop_port(fd_);
    }

    bool set_line(int32_t baud) override {
        if (baud <= 0)
            return false;
        line_settings s{};
        // Without the current settings there is nothing sound to keep, so the change is refused.
        if (!get_settings(fd_, &s))
            return false;
        make_raw(&s);
        s.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        s.c_cflag |= CREAD | CLOCAL;
#ifdef __linux__
        set_speed(&s, baud);
#else
        if (!set_speed(&s, baud))
            return false;
#endif
        if (!put_settings(fd_, &s))
            return false;
        // RTS control disabled: the line stays clear whatever the driver did on the change.
        escape(line_op::clr_rts);
        return true;
    }

    bool set_event_mask_rxchar() override {
        return true;
    }
    void setup_queues(uint32_t, uint32_t) override {}

    void purge(unsigned bits) override {
        bool rx = (bits & purge_rx_clear) != 0;
        bool tx = (bits & purge_tx_clear) != 0;
        if (rx && tx)
            flush(fd_, TCIOFLUSH);
        else if (rx)
            flush(fd_, TCIFLUSH);
        else if (tx)
            flush(fd_, TCOFLUSH);
    }

    void set_timeouts(uint32_t read_total_ms, uint32_t write_total_ms) override {
        record_written_ = true;
        read_total_ms_ = read_total_ms;
        write_total_ms_ = write_total_ms;
    }

    uint32_t read(uint8_t* buffer, uint32_t n) override {
        const uint64_t start = monotonic_ms();
        const uint64_t total_deadline = read_total_ms_ != 0 ? start + read_total_ms_ : UINT64_MAX;
        // Before any record is written the driver's own record applies: wait for all n bytes.
        const bool inter_byte = record_written_;
        uint32_t count = 0;
        uint64_t last_byte = 0;
        while (count < n) {
            uint64_t deadline = total_deadline;
            if (count > 0 && inter_byte && last_byte + interval_ms < deadline)
                deadline = last_byte + interval_ms;
            short ready = wait_for(fd_, POLLIN, deadline);
            if (ready == 0)
                break;
            ssize_t got = ::read(fd_, buffer + count, n - count);
            if (got > 0) {
                count += static_cast<uint32_t>(got);
                last_byte = monotonic_ms();
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                break; // hung up or failed: nothing more will come
            }
        }
        return count;
    }

    void wait_rx_char() override {
        wait_for(fd_, POLLIN, UINT64_MAX);
    }

    uint32_t write(const uint8_t* bytes, uint32_t n) override {
        const uint64_t deadline = record_written_ ? monotonic_ms() + n + write_total_ms_ : UINT64_MAX;
        uint32_t done = 0;
        while (done < n) {
            ssize_t put = ::write(fd_, bytes + done, n - done);
            if (put > 0) {
                done += static_cast<uint32_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0 && errno != EAGAIN)
                break;
            short ready = wait_for(fd_, POLLOUT, deadline);
            if (ready == 0 || (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                break;
        }
        return done;
    }

    void escape(line_op op) override {
        int bits = (op == line_op::set_rts || op == line_op::clr_rts) ? TIOCM_RTS : TIOCM_DTR;
        bool set = op == line_op::set_rts || op == line_op::set_dtr;
        ioctl(fd_, set ? TIOCMBIS : TIOCMBIC, &bits);
    }

  private:
    int fd_;
    bool record_written_ = false;
    uint32_t read_total_ms_ = 0;
    uint32_t write_total_ms_ = 0;
};

} // namespace

// Exclusive use belongs to the tty, not to the descriptor: on a pseudo-terminal, or any tty whose other
// side stays open, it would outlive the close and keep every later unprivileged open out.
void posix_release_and_close(int fd) {
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    ::close(fd);
}

serial_device* platform_open_serial(const char* port_name, open_result* result) {
    // Names such as /dev/serial/by-id/usb-...-if00-port0 run well past the Windows device path's 59
    // characters; here only the system's own path limits apply.
    std::string path = std::strchr(port_name, '/') != nullptr ? port_name : std::string("/dev/") + port_name;
    if (path.size() >= PATH_MAX) {
        *result = open_result::name_too_long;
        return nullptr;
    }
    *result = open_result::create_failed;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENAMETOOLONG)
            *result = open_result::name_too_long;
        return nullptr;
    }
    line_settings s{};
    // Only a terminal is a serial port; exclusive use is claimed twice because TIOCEXCL does not hold
    // against root, while the lock keeps out every other program that asks for it. The lock comes
    // first: a port that another program holds keeps the exclusive flag that program set.
    if (!isatty(fd) || !get_settings(fd, &s) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Root gets past another program's exclusive use (terminal programs set it without taking the lock);
    // that port is in use all the same, and clearing the flag at our close would open it to everyone.
    if (exclusive_use_set(fd) || ioctl(fd, TIOCEXCL) != 0) {
        flock(fd, LOCK_UN);
        ::close(fd);
        return nullptr;
    }
    // From here an interrupt exit must release the claim.
    posix_hold_port(fd);
    // No echo or line editing even before the first line setting: a cooked tty would answer the
    // board's bytes on its own.
    make_raw(&s);
    put_settings(fd, &s);
    auto* port = new posix_serial_port(fd);
    port->escape(line_op::clr_rts);
    *result = open_result::ok;
    return port;
}

void platform_close_serial(serial_device* port) {
    delete port;
}

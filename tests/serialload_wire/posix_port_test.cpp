// The POSIX serial port layer over a pseudo-terminal, in real time: the test plays the device on the
// master side.
#include <asm/termios.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

// Declared by hand because the kernel's asm/termios.h, needed here for termios2 and TCGETS2,
// defines structures that clash with those of sys/ioctl.h.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Whether the tty at path is set for exclusive use; an open refused as busy counts as set.
bool exclusive_flag(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY;
    int flag = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &flag), 0);
    ::close(fd);
    return flag != 0;
}

struct pty_pair {
    int master = -1;
    std::string slave_path;
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave_path = ptsname(master);
    }
    ~pty_pair() {
        if (master >= 0)
            ::close(master);
    }
};

// Each test gets a fresh pseudo-terminal pair. The code under test opens the slave end by path,
// while the test reads and writes the master end as the device would.
class pty_port : public testing::Test {
  protected:
    int master = -1;
    std::string slave_path;
    serial_device* port = nullptr;

    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // grantpt and unlockpt have to come before the slave is opened, since a locked slave
        // refuses to open.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a pointer to static storage, so the path is copied for later opens in
        // the tests.
        slave_path = ptsname(master);
        // Starts at a failure value, so the later check for ok shows that the open call really
        // stored its result.
        open_result result = open_result::name_too_long;
        port = platform_open_serial(slave_path.c_str(), &result);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(result, open_result::ok);
        ASSERT_TRUE(port->set_line(115200));
    }
    // Runs even when an assertion in SetUp failed, so either end may still hold its initial null
    // or -1.
    void TearDown() override {
        if (port != nullptr)
            platform_close_serial(port);
        if (master >= 0)
            close(master);
    }

    // A write may take only part of the data, so the loop continues from the count already
    // accepted. A failed assertion leaves only this helper, not the calling test.
    void master_write(const std::vector<uint8_t>& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(master, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    // Blocks until n bytes have come and has no timeout of its own. An error or end of file ends
    // it early, and the result is then shorter than n.
    std::vector<uint8_t> master_read(size_t n) {
        std::vector<uint8_t> out(n);
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::read(master, out.data() + done, n - done);
            if (got <= 0)
                break;
            done += size_t(got);
        }
        out.resize(done);
        return out;
    }
};

TEST_F(pty_port, read_ends_on_count_on_total_timeout_and_after_the_interval) {
    port->set_timeouts(1000, 0);
    uint8_t buffer[16] = {};

    master_write({'p', 'i', 'n', 'g'});
    auto start = clock_type::now();
    EXPECT_EQ(port->read(buffer, 4), 4u);
    // Far below the 1000 ms total, so the read must have ended because its fourth byte was there.
    EXPECT_LT(ms_since(start), 50);
    EXPECT_EQ(std::string(buffer, buffer + 4), "ping");

    port->set_timeouts(300, 0);
    start = clock_type::now();
    EXPECT_EQ(port->read(buffer, 4), 0u);
    double silent = ms_since(start);
    // The limits leave 5 ms below for timer rounding and 150 ms above for scheduling delay.
    EXPECT_GE(silent, 295);
    EXPECT_LT(silent, 450);

    port->set_timeouts(5000, 0);
    std::thread device([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        master_write({'O'});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        master_write({'K'});
    });
    start = clock_type::now();
    EXPECT_EQ(port->read(buffer, 16), 2u);
    double short_reply = ms_since(start);
    device.join();
    // 'O' comes at about 50 ms and 'K' at about 100 ms. The 50 ms gap must not end the read, but
    // the silence after 'K' must, long before the 5000 ms total. A lower limit of 190 asks for
    // roughly 90 ms of silence after the last byte.
    EXPECT_GE(short_reply, 190);
    EXPECT_LT(short_reply, 400);
    EXPECT_EQ(std::string(buffer, buffer + 2), "OK");
}

TEST_F(pty_port, second_open_of_a_held_port_fails) {
    open_result result = open_result::ok;
    EXPECT_EQ(platform_open_serial(slave_path.c_str(), &result), nullptr);
    EXPECT_EQ(result, open_result::create_failed);
    // The refused open leaves the holder's claim in place.
    EXPECT_TRUE(exclusive_flag(slave_path));

    platform_close_serial(port);
    port = nullptr;
    // The other side stays open, so only the close itself can have cleared the flag.
    EXPECT_FALSE(exclusive_flag(slave_path));
    int other = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    port = platform_open_serial(slave_path.c_str(), &result);
    EXPECT_NE(port, nullptr);
}

// Another program's claim on the port: the lock, exclusive use (as terminal programs set it, without the
// lock), or both. Root gets past exclusive use, so the port layer asks for it before it takes the port;
// either way the open is refused and the holder keeps its claim untouched.
TEST(posix_port_exclusive, a_port_another_program_holds_is_refused_and_keeps_its_claim) {
    struct holder_case {
        const char* name;
        bool lock, exclusive;
    } cases[] = {{"lock and exclusive use", true, true},
                 {"exclusive use only", false, true},
                 {"lock only", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pty_pair pty;
        ASSERT_FALSE(pty.slave_path.empty());
        int holder = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        if (c.lock) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        if (c.exclusive) {
            ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
        }
        open_result result = open_result::ok;
        serial_device* port = platform_open_serial(pty.slave_path.c_str(), &result);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(result, open_result::create_failed);
        if (port != nullptr)
            platform_close_serial(port);
        int flag = -1;
        ASSERT_EQ(ioctl(holder, TIOCGEXCL, &flag), 0);
        EXPECT_EQ(flag, c.exclusive ? 1 : 0);
        // The holder's lock is still its own.
        int other = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) {
            EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB) == 0, !c.lock);
            ::close(other);
        }
        ioctl(holder, TIOCNXCL);
        ::close(holder);
    }
}

// An unprivileged user, for whom the exclusive flag is binding, opens the same port twice in a row as
// a run does (probe, then flow). Needs root to become that user.
TEST(posix_port_exclusive, an_unprivileged_user_reopens_a_closed_port) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    pty_pair pty;
    ASSERT_FALSE(pty.slave_path.empty());
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(pty.slave_path.c_str(), nobody, nobody), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(10);
        for (int run = 0; run < 3; ++run) {
            open_result result = open_result::ok;
            serial_device* port = platform_open_serial(pty.slave_path.c_str(), &result);
            if (port == nullptr)
                _exit(20 + run);
            platform_close_serial(port);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody; 2N: open N was refused";
}

TEST(posix_port_names, long_paths_open_and_only_the_system_limits_refuse_a_name) {
    pty_pair pty;
    ASSERT_FALSE(pty.slave_path.empty());
    char folder[] = "/tmp/nyx5-port-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // As long as the names under /dev/serial/by-id are, and more.
    std::string link =
        std::string(folder) + "/usb-Lumex_Nyx5_Debug_Bridge_0123456789ABCDEF0123456789-if00-port0";
    ASSERT_GT(link.size(), 80u);
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    open_result result = open_result::name_too_long;
    serial_device* port = platform_open_serial(link.c_str(), &result);
    EXPECT_NE(port, nullptr);
    EXPECT_EQ(result, open_result::ok);
    if (port != nullptr)
        platform_close_serial(port);
    unlink(link.c_str());
    rmdir(folder);

    struct refused {
        std::string name;
        open_result result;
    } cases[] = {
        {"nyx5-no-such-port", open_result::create_failed},
        {std::string(folder) + "/" + std::string(200, 'x'), open_result::create_failed},
        {"/tmp/" + std::string(NAME_MAX + 1, 'x'), open_result::name_too_long},
        {std::string(PATH_MAX, 'x'), open_result::name_too_long},
        {"/" + std::string(PATH_MAX - 1, '/'), open_result::name_too_long},
    };
    for (const auto& c : cases) {
        result = open_result::ok;
        EXPECT_EQ(platform_open_serial(c.name.c_str(), &result), nullptr) << c.name.size();
        EXPECT_EQ(result, c.result) << c.name.size();
    }
}

TEST(posix_port_names, bare_names_live_in_dev_and_other_files_are_no_port) {
    open_result result = open_result::ok;
    // "ptmx" is only found as /dev/ptmx.
    serial_device* port = platform_open_serial("ptmx", &result);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(result, open_result::ok);
    platform_close_serial(port);
    // Not a terminal: no serial port.
    EXPECT_EQ(platform_open_serial("/dev/null", &result), nullptr);
    EXPECT_EQ(result, open_result::create_failed);
}

TEST_F(pty_port, every_byte_value_passes_unchanged_both_ways) {
    port->set_timeouts(1000, 0);
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(i);
    // Counting up puts 10 before 13 and never makes a CR LF pair, so one is added to catch
    // line-end translation.
    all.push_back('\r');
    all.push_back('\n');

    master_write(all);
    std::vector<uint8_t> got(all.size());
    EXPECT_EQ(port->read(got.data(), uint32_t(got.size())), all.size());
    EXPECT_EQ(got, all);

    // Nobody reads the master until this write returns, so the 258 bytes must fit in the
    // terminal's buffer.
    EXPECT_EQ(port->write(all.data(), uint32_t(all.size())), all.size());
    EXPECT_EQ(master_read(all.size()), all);
}

TEST_F(pty_port, large_write_arrives_intact) {
    port->set_timeouts(1000, 0);
    std::vector<uint8_t> data(64 * 1024);
    std::mt19937 gen(64);
    for (auto& b : data)
        b = uint8_t(gen());
    std::vector<uint8_t> received;
    // 64 KiB is more than the pseudo-terminal buffers, so the master has to be drained while the
    // write runs, or the write would stall. The vector is examined only after the join.
    std::thread device([&] { received = master_read(data.size()); });
    EXPECT_EQ(port->write(data.data(), uint32_t(data.size())), data.size());
    device.join();
    EXPECT_EQ(received, data);
}

TEST_F(pty_port, any_baud_rate_reaches_the_line_and_purge_drops_pending_input) {
    ASSERT_TRUE(port->set_line(1234567));
    termios2 settings{};
    // On Linux this request on the master reports the settings of the slave, which lets the device
    // side see what set_line did. 1234567 has no B constant, so it shows up only in c_ospeed.
    ASSERT_EQ(ioctl(master, TCGETS2, &settings), 0);
    EXPECT_EQ(settings.c_ospeed, 1234567u);
    EXPECT_EQ(settings.c_cflag & CSIZE, unsigned(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON), 0u);

    master_write({'o', 'l', 'd'});
    // Gives the bytes time to reach the slave's input queue. If they came after the purge, the
    // read below would find them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port->purge(purge_rx_abort | purge_rx_clear);
    port->set_timeouts(200, 0);
    uint8_t buffer[4];
    EXPECT_EQ(port->read(buffer, 3), 0u);
    // The line operations a pseudo-terminal may refuse are harmless.
    port->escape(line_op::set_dtr);
    port->escape(line_op::clr_rts);
}

TEST_F(pty_port, waiting_for_a_character_blocks_until_one_comes) {
    std::thread device([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        master_write({'x'});
    });
    auto start = clock_type::now();
    port->wait_rx_char();
    double waited = ms_since(start);
    device.join();
    // The clock starts just after the thread does, so slightly less than its 100 ms sleep may be
    // measured.
    EXPECT_GE(waited, 90);
    uint8_t byte = 0;
    port->set_timeouts(100, 0);
    // The wait only reports that a character is there and must leave it queued for this read.
    EXPECT_EQ(port->read(&byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
}

// Each interrupt a terminal or a session can send, arriving while the host waits for the board's reply
// to a frame in a transfer: the wait runs on to the reply, which comes long after the signal, and the exit
// then releases the port (its exclusive use is cleared) with the status for that signal. Runs in a child,
// as the exit ends the process.
TEST(posix_port_interrupts, a_deferred_interrupt_lets_the_reply_come_then_releases_the_port) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        pty_pair pty;
        ASSERT_FALSE(pty.slave_path.empty());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform_init_console();
            open_result result = open_result::ok;
            serial_device* port = platform_open_serial(pty.slave_path.c_str(), &result);
            if (port == nullptr || !port->set_line(115200))
                _exit(10);
            port->set_timeouts(1000, 0);
            platform_defer_interrupts(true);
            const uint8_t frame[] = {'F'};
            port->write(frame, 1);
            uint8_t reply = 0;
            if (port->read(&reply, 1) != 1)
                _exit(11); // the wait ended at the signal
            port->write(&reply, 1);
            platform_exit_interrupted();
        }
        uint8_t byte = 0;
        ASSERT_EQ(::read(pty.master, &byte, 1), 1);
        EXPECT_EQ(byte, 'F');
        // Well inside the child's wait for the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(kill(child, signal_number), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint8_t ack = 0x06;
        ASSERT_EQ(::write(pty.master, &ack, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number) << "10: no port; 11: the reply was not awaited";
        if (WEXITSTATUS(status) == 128 + signal_number) {
            ASSERT_EQ(::read(pty.master, &byte, 1), 1);
            EXPECT_EQ(byte, ack);
        }
        EXPECT_FALSE(exclusive_flag(pty.slave_path));
    }
}

} // namespace

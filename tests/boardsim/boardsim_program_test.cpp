// The simulator program end to end: a host on the pseudo-terminal it prints, a rate change, a small
// transfer, and the log and dumps it leaves after SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sim_runner.h"

namespace {

int open_raw(const std::string& path, speed_t speed) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

void set_speed(int fd, speed_t speed) {
    termios t{};
    tcgetattr(fd, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

// Up to n bytes; ends early 100 ms after the last byte, as the host's reads do, or at the deadline.
std::string read_reply(int fd, size_t n, int timeout_ms) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        int wait = static_cast<int>(std::min<long>(left.count(), got.empty() ? left.count() : 100));
        if (wait <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0)
            break;
        char buffer[4096];
        ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0)
            break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

void send(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

uint16_t crc16(const std::string& d) {
    uint16_t crc = 0;
    for (unsigned char c : d) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(BoardsimProgram, ServesAHostSessionAndWritesItsResults) {
    std::string dir = make_temp_dir("boardsim");
    ASSERT_FALSE(dir.empty());
    std::string link = dir + "/ttyBOARD";
    sim_process sim = start_sim({"--nor-size", "65536", "--link", link}, dir);
    ASSERT_TRUE(sim.running()) << sim.error;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.pty);

    int fd = open_raw(link, B115200);
    ASSERT_GE(fd, 0) << sim.pty;
    send(fd, "ping\n");
    EXPECT_EQ(read_reply(fd, 4, 1000), "ping");

    // The host's side of "ucfg": its pause, its switch and the purge that follows, then the wait.
    send(fd, "ucfg 921600 0 0\n");
    EXPECT_EQ(read_reply(fd, 2, 100), "") << "confirmed before the host switched";
    set_speed(fd, B921600);
    tcflush(fd, TCIOFLUSH);
    EXPECT_EQ(read_reply(fd, 2, 1000), "OK");

    std::string data(128, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 3 + 1);
    send(fd, "fwd 0 0 100 \n");
    EXPECT_EQ(read_reply(fd, 1, 1000), "C");
    uint16_t crc = crc16(data);
    send(fd, std::string("\x01\x01\xFE", 3) + data + char(crc >> 8) + char(crc & 0xFF));
    EXPECT_EQ(read_reply(fd, 1, 1000), "\x06");
    send(fd, std::string("\x04\x00\x00\x00", 4));
    EXPECT_EQ(read_reply(fd, 3, 1000), "\x06OK");
    close(fd);

    // A second session on the same line: the line stayed up while no host had it open.
    fd = open_raw(sim.pty, B921600);
    ASSERT_GE(fd, 0);
    send(fd, "ping\n");
    EXPECT_EQ(read_reply(fd, 4, 1000), "ping");
    close(fd);

    sim_result r = stop_sim(sim);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected = {
        "cmd ping\\n",         "cmd ucfg 921600 0 0\\n",           "rate 921600",
        "cmd fwd 0 0 100 \\n", "xfer frames=1 bytes=128 crc eot4", "cmd ping\\n"};
    EXPECT_EQ(r.log, expected);
    std::string nor = read_file(r.nor_dump);
    ASSERT_EQ(nor.size(), 65536u);
    EXPECT_EQ(nor.substr(0x100, 128), data);
    EXPECT_EQ(nor.substr(0, 0x100), std::string(0x100, '\xFF'));
    EXPECT_EQ(nor.substr(0x180), std::string(65536 - 0x180, '\xFF'));
    // A NOR board leaves no NAND dump behind.
    EXPECT_FALSE(std::filesystem::exists(r.nand_dump));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::filesystem::remove_all(dir);
}

TEST(BoardsimProgram, RejectsABadCommandLine) {
    std::string dir = make_temp_dir("boardsim-bad");
    sim_process sim = start_sim({"--fault", "no-such-fault"}, dir);
    EXPECT_FALSE(sim.running());
    EXPECT_NE(sim.error.find("ended before"), std::string::npos) << sim.error;
    std::filesystem::remove_all(dir);
}

} // namespace

/*
 * Checks the serial port layer against a fake platform that logs its calls as events, by comparing
 * return values, printed text and that log. The fixture tests begin with a port already opened as
 * COM3, so their log starts with that open. The time-out cache is state of the process, not of a
 * port, so the order of reads, closes and initialisations inside a test decides which driver
 * records appear.
 */
#include <string>

#include "wire_support.h"

namespace {

// Keeps just the names, in the order logged, so that one comparison covers a whole sequence; the
// arguments are checked through events_of.
std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : fake_platform::events())
        out.push_back(e.what);
    return out;
}

TEST(uart_open, failures_print_their_message_and_give_no_port) {
    struct open_case {
        open_result failure;
        const char* message;
    } cases[] = {
        {open_result::get_default_config_failed, "ERROR: GetDefaultCommConfig()"},
        {open_result::set_default_config_failed, "ERROR: SetDefaultCommConfig()"},
        {open_result::create_failed, "Create File Error\n\r"},
        {open_result::name_too_long, "ERROR: port name COM9 is too long\n\r"},
    };
    for (const auto& c : cases) {
        fake_platform::reset();
        fake_platform::set_open_failure(c.failure);
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_uart_port("COM9"), nullptr);
        // Compares the whole output, line ends included: two of the messages end in \n\r and two
        // have no line end.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
}

TEST(uart_open, the_length_of_a_name_is_left_to_the_platform) {
    // A by-id path is far longer than a Windows device path may be; whether it fits is the platform's
    // answer, shown by the name_too_long case above.
    fake_platform::reset();
    // The next open takes the queued fake port; without one there would be nothing for it to
    // return.
    fake_platform::queue_port();
    std::string by_id = "/dev/serial/by-id/usb-Lumex_Nyx5_Debug_Bridge_0123456789ABCDEF0123-if00-port0" +
                        std::string(40, 'x');

    testing::internal::CaptureStdout();
    EXPECT_NE(open_uart_port(by_id.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // An ASSERT, because the next line indexes the list.
    ASSERT_EQ(fake_platform::opened_ports().size(), 1u);
    EXPECT_EQ(fake_platform::opened_ports()[0]->name, by_id);
}

TEST_F(wire_fixture, read_timeout_record_is_written_only_when_it_changes) {
    uint8_t buffer[4];
    // The values run 1000, 1000, 5000, 5000, 1000. Reads one, three and five change the value and
    // write a record; the other two find it in force.
    uart_read(port, buffer, 4, 1000);
    uart_read(port, buffer, 4, 1000);
    uart_read(port, buffer, 4, 5000);
    uart_read(port, buffer, 4, 5000);
    uart_read(port, buffer, 4, 1000);
    auto records = fake_platform::events_of("timeouts");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].a, 1000u);
    EXPECT_EQ(records[1].a, 5000u);
    EXPECT_EQ(records[2].a, 1000u);
    for (const auto& r : records)
        EXPECT_EQ(r.b, 0u);
    // Leaving out a record must not leave out the read itself: three records, but five reads.
    EXPECT_EQ(fake_platform::events_of("read").size(), 5u);
}

TEST_F(wire_fixture, cache_belongs_to_the_process_and_init_resets_it) {
    uint8_t buffer[2];
    // Nothing cached yet: the initialisation leaves the driver's record alone.
    ASSERT_EQ(init_uart_port(port), 0);
    EXPECT_TRUE(fake_platform::events_of("timeouts").empty());

    // Made for its side effect: it puts 2000 in the cache.
    uart_read(port, buffer, 2, 2000);
    close_uart_port(port);

    // The cache outlives the handle: the same R on a new port writes nothing.
    fake_port* second = fake_platform::queue_port();
    serial_device* reopened = open_uart_port("COM3");
    ASSERT_EQ(reopened, second);
    second->reply("ab");
    uart_read(reopened, buffer, 2, 2000);
    // The read above went through on the cached 2000 without touching this port's record.
    EXPECT_FALSE(second->timeouts_written);

    // With something cached the initialisation writes (0, 0) and forgets it.
    ASSERT_EQ(init_uart_port(reopened), 0);
    EXPECT_TRUE(second->timeouts_written);
    EXPECT_EQ(second->read_total_ms, 0u);
    EXPECT_EQ(download_options.cached_timeouts, timeout_pair{});
    // The same 2000 that was skipped before the initialisation is written now, because the cache
    // no longer holds it.
    uart_read(reopened, buffer, 2, 2000);
    EXPECT_EQ(second->read_total_ms, 2000u);
}

TEST_F(wire_fixture, default_setup_runs_its_steps_in_order) {
    ASSERT_EQ(uart_setup_default(port), 0);
    std::vector<std::string> expected = {"open COM3", "event_mask", "queues", "purge",
                                         "line",      "sleep",      "purge",  "purge"};
    // The full list is compared, so an extra, missing or moved step fails. The first entry comes
    // from the fixture's open.
    EXPECT_EQ(event_names(), expected);
    auto purges = fake_platform::events_of("purge");
    // The first purge covers both directions before the line is set; after the pause each
    // direction is purged by its own call, transmit first.
    EXPECT_EQ(purges[0].a, unsigned(purge_tx_abort | purge_rx_abort | purge_tx_clear | purge_rx_clear));
    EXPECT_EQ(purges[1].a, unsigned(purge_tx_abort | purge_tx_clear));
    EXPECT_EQ(purges[2].a, unsigned(purge_rx_abort | purge_rx_clear));
    EXPECT_EQ(fake_platform::events_of("queues").at(0).a, 10240u);
    EXPECT_EQ(fake_platform::events_of("queues").at(0).b, 10240u);
    EXPECT_EQ(fake_platform::events_of("sleep").at(0).a, 100u);
    EXPECT_EQ(port->baud, 115200);
}

TEST_F(wire_fixture, refused_settings_fail_with_their_message) {
    port->fail_event_mask = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_setup_default(port), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Event Set Error\n\r");
    // The event mask is the first step, so its refusal must stop the setup before the queues are
    // sized.
    EXPECT_TRUE(fake_platform::events_of("queues").empty());

    port->fail_event_mask = false;
    port->fail_set_line = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_setup_default(port), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set Comm Error\n\r");
    // The log still holds both runs, so this shows that neither of them reached the pause.
    EXPECT_TRUE(fake_platform::events_of("sleep").empty());
}

TEST_F(wire_fixture, read_without_timeout_waits_for_a_character_under_the_record_in_force) {
    uint8_t buffer[3] = {0, 0, 0};
    port->reply("abc", 700);
    EXPECT_EQ(uart_read(port, buffer, 3, 0), 3u);
    EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
    // One wait serves all three bytes, which arrive together after 700 ms.
    EXPECT_EQ(fake_platform::events_of("wait_rx").size(), 1u);
    EXPECT_TRUE(fake_platform::events_of("timeouts").empty());
}

} // namespace

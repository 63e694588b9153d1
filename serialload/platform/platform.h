// The narrow seam between serialload and the operating system. Everything above this header is the
// same on every target; serial_port_win32.cpp / serial_port_posix.cpp and system_win32.cpp /
// system_posix.cpp implement it, and the unit tests link a fake in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Bits for serial_device::purge, in the sense of the Windows PurgeComm flags.
enum purge_bits : unsigned {
    purge_tx_abort = 1u,
    purge_rx_abort = 2u,
    purge_tx_clear = 4u,
    purge_rx_clear = 8u,
};

// The four modem-line operations the flows use (EscapeCommFunction codes).
enum class line_op { set_rts, clr_rts, set_dtr, clr_dtr };

enum class open_result {
    ok,
    get_default_config_failed, // "ERROR: GetDefaultCommConfig()"
    set_default_config_failed, // "ERROR: SetDefaultCommConfig()"
    create_failed,             // "Create File Error\n\r": absent, busy or refused
    name_too_long,             // the device path would not fit its buffer
};

// One open, synchronous serial port.
class serial_device {
  public:
    virtual ~serial_device() = default;

    // Read the current line settings, switch to baud 8N1 with RTS control disabled, keep everything
    // else (DTR control, flow control) as the driver has it, and write them back. False on failure.
    virtual bool set_line(int32_t baud) = 0;
    // Event mask = received character only. False on failure.
    virtual bool set_event_mask_rxchar() = 0;
    virtual void setup_queues(uint32_t input_bytes, uint32_t output_bytes) = 0;
    virtual void purge(unsigned bits) = 0;
    // Writes the whole time-out record: interval 100 ms, read multiplier 0, read constant
    // read_total_ms, write multiplier 1 ms per byte, write constant write_total_ms.
    virtual void set_timeouts(uint32_t read_total_ms, uint32_t write_total_ms) = 0;
    // One read of up to n bytes under the time-out record in force; the count received.
    virtual uint32_t read(uint8_t* buffer, uint32_t n) = 0;
    // Blocks until a received-character event is reported.
    virtual void wait_rx_char() = 0;
    // One write of n bytes; the count written (0 on failure).
    virtual uint32_t write(const uint8_t* bytes, uint32_t n) = 0;
    // Result ignored by every caller, as a pseudo-terminal refuses some of them.
    virtual void escape(line_op op) = 0;
};

// Opens the named port for exclusive use. Null with the reason in *result on failure.
serial_device* platform_open_serial(const char* port_name, open_result* result);
void platform_close_serial(serial_device* port);

void platform_sleep_ms(uint32_t ms);

// The full path of the running executable into buffer; false when it cannot be had or does not fit.
bool platform_executable_path(char* buffer, size_t size);
// Existence only, like _access(path, 0).
bool platform_file_exists(const char* path);
// Opens a file to read its bytes (mode "rb"); null when it cannot be opened or gives no file data. On
// POSIX only a regular file or a device is taken: a folder would open as a stream too, and a FIFO would
// block the open until a writer came. On Windows the open itself refuses what is no file.
std::FILE* platform_open_for_reading(const char* name);
// Console cursor of standard output, size 100; a no-op where standard output is no console.
void platform_set_cursor_visible(bool visible);
// Called once at start: standard output unbuffered (and in text mode on Windows). On POSIX it also
// puts /dev/null on any of descriptors 0-2 that is closed, so that no later open lands there, and
// ignores SIGPIPE, so that output nobody reads is dropped as on Windows. It installs the interrupt
// handling below.
void platform_init_console();

// Interrupts (SIGINT, SIGTERM, SIGHUP and SIGQUIT; Ctrl-C on Windows). Outside a deferred stretch an
// interrupt ends the program at once: the cursor is shown again, an open port is released and the
// program exits with the usual status for the signal (128 + its number on POSIX). Inside one it is only
// recorded, for the code to end the stretch at a safe point and then call platform_exit_interrupted. A
// read or write that an interrupt reaches runs to its own end all the same, so that the reply to a
// frame already on the line is still taken.
void platform_defer_interrupts(bool defer);
bool platform_interrupt_pending();
[[noreturn]] void platform_exit_interrupted();

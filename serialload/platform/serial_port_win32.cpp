// The serial port on Windows: one synchronous handle opened by its device path, with RTS control
// disabled in the port's default configuration first.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

class win32_serial_port : public serial_device {
  public:
    explicit win32_serial_port(HANDLE handle) : handle_(handle) {}
    ~win32_serial_port() override { CloseHandle(handle_); }

    bool set_line(int32_t baud) override {
        if (lost_)
            return false;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // Writing back settings that were never read would replace the driver's with garbage.
        if (!GetCommState(handle_, &dcb))
            return false;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.BaudRate = static_cast<DWORD>(baud);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        return SetCommState(handle_, &dcb) != 0;
    }

    bool set_event_mask_rxchar() override { return !lost_ && SetCommMask(handle_, EV_RXCHAR) != 0; }

    void setup_queues(uint32_t input_bytes, uint32_t output_bytes) override {
        if (!lost_)
            SetupComm(handle_, input_bytes, output_bytes);
    }

    void purge(unsigned bits) override {
        if (lost_)
            return;
        DWORD flags = 0;
        if (bits & purge_tx_abort)
            flags |= PURGE_TXABORT;
        if (bits & purge_rx_abort)
            flags |= PURGE_RXABORT;
        if (bits & purge_tx_clear)
            flags |= PURGE_TXCLEAR;
        if (bits & purge_rx_clear)
            flags |= PURGE_RXCLEAR;
        PurgeComm(handle_, flags);
    }

    void set_timeouts(uint32_t read_total_ms, uint32_t write_total_ms) override {
        if (lost_)
            return;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = 100;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = read_total_ms;
        timeouts.WriteTotalTimeoutMultiplier = 1;
        timeouts.WriteTotalTimeoutConstant = write_total_ms;
        SetCommTimeouts(handle_, &timeouts);
    }

    uint32_t read(uint8_t* buffer, uint32_t n) override {
        DWORD got = 0;
        if (lost_)
            return 0;
        if (!ReadFile(handle_, buffer, n, &got, nullptr)) {
            note_failure();
            return 0;
        }
        if (got < n)
            check_still_there();
        return got;
    }

    void wait_rx_char() override {
        if (lost_)
            return;
        DWORD events = 0;
        // A failing wait would fail again at once: give up rather than spin.
        while (WaitCommEvent(handle_, &events, nullptr)) {
            if (events & EV_RXCHAR)
                return;
        }
    }

    uint32_t write(const uint8_t* bytes, uint32_t n) override {
        DWORD put = 0;
        if (lost_)
            return 0;
        if (!WriteFile(handle_, bytes, n, &put, nullptr)) {
            note_failure();
            return 0;
        }
        if (put < n)
            check_still_there();
        return put;
    }

    void escape(line_op op) override {
        if (lost_)
            return;
        DWORD function = CLRDTR;
        switch (op) {
        case line_op::set_rts:
            function = SETRTS;
            break;
        case line_op::clr_rts:
            function = CLRRTS;
            break;
        case line_op::set_dtr:
            function = SETDTR;
            break;
        case line_op::clr_dtr:
            function = CLRDTR;
            break;
        }
        EscapeCommFunction(handle_, function);
    }

  private:
    // A read or write that fails outright (an adapter pulled) would fail again at once, and the flows
    // would retry at full speed until their time-outs ran out: from here on the port fails at once, as
    // a hang-up does on POSIX. A driver that aborts on a line error is only waiting to have the error
    // cleared; that port is still there.
    void note_failure() {
        DWORD errors = 0;
        if (GetLastError() == ERROR_OPERATION_ABORTED && ClearCommError(handle_, &errors, nullptr))
            return;
        lost_ = true;
    }

    // A read or write can also end short without failing when the device has gone: Wine does so for a
    // pseudo-terminal whose other side was closed, after the whole time-out. A silent board and a
    // missing one only differ in the port's error state, which a missing device cannot report.
    void check_still_there() {
        DWORD errors = 0;
        if (!ClearCommError(handle_, &errors, nullptr))
            lost_ = true;
    }

    HANDLE handle_;
    bool lost_ = false;
};

} // namespace

serial_device* platform_open_serial(const char* port_name, open_result* result) {
    char device_path[64];
    // The "\\.\" prefix reaches ports above COM9, which a plain name does not open. It takes four
    // characters, leaving room for names of up to 59 plus the NUL.
    int length = snprintf(device_path, sizeof device_path, "\\\\.\\%s", port_name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof device_path) {
        *result = open_result::name_too_long;
        return nullptr;
    }

    // Exactly one record: a driver that needs room for provider data beyond it is not taken.
    COMMCONFIG config{};
    DWORD size = sizeof config;
    config.dwSize = sizeof config;
    // The default configuration is addressed by the plain port name, not the device path, and
    // needs no open handle.
    if (!GetDefaultCommConfigA(port_name, &config, &size)) {
        *result = open_result::get_default_config_failed;
        return nullptr;
    }
    config.dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetDefaultCommConfigA(port_name, &config, size)) {
        *result = open_result::set_default_config_failed;
        return nullptr;
    }

    // Share mode 0 makes the open exclusive, so a port already in use fails here. Flags of 0 give
    // the synchronous handle the class relies on.
    HANDLE handle =
        CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *result = open_result::create_failed;
        return nullptr;
    }
    *result = open_result::ok;
    return new win32_serial_port(handle);
}

void platform_close_serial(serial_device* port) {
    // The virtual destructor closes the handle, so the pointer must not be used afterwards; null
    // is harmless.
    delete port;
}

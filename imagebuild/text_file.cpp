#include "text_file.h"

#include <utility>

namespace {

constexpr int ctrl_z = 0x1a;

class text_buffer : public std::streambuf {
  public:
    explicit text_buffer(std::unique_ptr<std::streambuf> bytes) : bytes_(std::move(bytes)), ended_(!bytes_) {}

  protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        size_t n = 0;
        while (!ended_ && n < sizeof buffer_) {
            int_type c = bytes_->sbumpc();
            if (traits_type::eq_int_type(c, traits_type::eof()) || c == ctrl_z) {
                // Whatever follows is never read, as under Windows, however much of the file is left.
                ended_ = true;
                break;
            }
            // The look ahead reaches into the next piece of the file when the carriage return ends this one.
            if (c == '\r' && traits_type::eq_int_type(bytes_->sgetc(), traits_type::to_int_type('\n')))
                continue;
            buffer_[n++] = traits_type::to_char_type(c);
        }
        if (n == 0)
            return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::unique_ptr<std::streambuf> bytes_;
    bool ended_;
    char buffer_[16384];
};

class text_file_stream : public std::istream {
  public:
    explicit text_file_stream(std::unique_ptr<std::streambuf> bytes)
        : std::istream(nullptr), opened_(bytes != nullptr), buffer_(std::move(bytes)) {
        rdbuf(&buffer_);
        if (!opened_)
            setstate(std::ios::failbit);
    }

  private:
    bool opened_;
    text_buffer buffer_;
};

} // namespace

std::unique_ptr<std::istream> text_stream(std::unique_ptr<std::streambuf> bytes) {
    return std::make_unique<text_file_stream>(std::move(bytes));
}

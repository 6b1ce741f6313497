#pragma once

// The terminal of the drawing layer: frames are drawn into a cell buffer and
// only the cells that changed since the frame on the screen are written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "buffer.hpp"
#include "error.hpp"

namespace pt_tui {

// Where a terminal's output goes.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual pt_base::Status write(std::string_view bytes) = 0;
};

// Writes to a file descriptor (standard output by default).
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd = 1) : fd_(fd) {}
    pt_base::Status write(std::string_view bytes) override { return write_all(fd_, bytes); }

  private:
    int fd_;
};

struct Position {
    std::uint16_t x = 0, y = 0;
    bool operator==(const Position&) const = default;
};

// One frame being drawn: its area, its buffer and where the cursor goes.
class Frame {
  public:
    explicit Frame(Buffer& buffer) : buffer_(buffer) {}
    Rect area() const { return buffer_.area(); }
    Buffer& buffer() { return buffer_; }
    // Shows the cursor at (x, y) after the frame; without a call it is hidden.
    void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = Position{x, y}; }
    const std::optional<Position>& cursor() const { return cursor_; }

  private:
    Buffer& buffer_;
    std::optional<Position> cursor_;
};

class Terminal {
  public:
    using SizeFn = std::function<pt_base::Result<Size>()>;

    // A full-screen terminal of `initial` size writing to `out` (which must
    // outlive it); `size_fn` reports the current size before every frame.
    Terminal(Sink& out, Size initial, SizeFn size_fn = terminal_size);

    // Draws one frame: `draw` fills the frame's buffer from blank cells. A
    // size change first resizes both buffers and clears the screen. Then the
    // changed cells, the cursor and a closing SGR 0 go out in one write.
    template <typename F>
    pt_base::Status draw(F&& draw) {
        if (auto st = autoresize(); !st)
            return st;
        Frame frame(current_);
        draw(frame);
        return flush(frame.cursor());
    }

    // Erases the screen; the next frame is written in full.
    pt_base::Status clear();

    // The size the back end reports now.
    pt_base::Result<Size> size() const { return size_fn_(); }
    // The area of the buffers.
    Rect area() const { return current_.area(); }

    // The frame now on the screen.
    const Buffer& last_frame() const { return previous_; }

  private:
    pt_base::Status autoresize();
    pt_base::Status flush(const std::optional<Position>& cursor);

    Sink& out_;
    SizeFn size_fn_;
    Buffer current_, previous_;
    bool full_ = true;   // next frame writes every cell
    std::string bytes_;  // output of one frame, reused
};

// Appends the escape sequences that turn the screen `prev` into `next` to
// `out`. With `full`, every cell is written. Leaves the style as the last
// cell set it (the caller closes with SGR 0).
void diff_frames(const Buffer& prev, const Buffer& next, bool full, std::string& out);

}  // namespace pt_tui

#include "writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace pt_log {

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a full disk or a closed pipe: the lines are lost
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Creation time where the file system records it, else the last change.
std::int64_t birth_ns(const std::filesystem::path& p) {
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return 0;
    const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void FdOutput::write(std::string_view lines) {
    write_all(fd_, lines);
}

std::string DailyFileOutput::file_name(std::string_view prefix, std::int64_t day) {
    std::string name(prefix);
    name.push_back('.');
    name += format_date(civil_from_days(day));
    name += ".log";
    return name;
}

DailyFileOutput::DailyFileOutput(std::filesystem::path dir, std::string prefix, std::size_t keep,
                                 std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      keep_(std::max<std::size_t>(keep, 1)),
      clock_(std::move(clock)) {}

DailyFileOutput::~DailyFileOutput() {
    if (fd_ >= 0)
        ::close(fd_);
}

pt_base::Result<std::unique_ptr<DailyFileOutput>> DailyFileOutput::open(
    std::filesystem::path dir, std::string prefix, std::size_t keep,
    std::shared_ptr<const Clock> clock) {
    std::unique_ptr<DailyFileOutput> out(
        new DailyFileOutput(std::move(dir), std::move(prefix), keep, std::move(clock)));
    if (auto st = out->open_day(utc_day(out->clock_->now())); !st) {
        return std::unexpected(std::move(st.error()));
    }
    return out;
}

pt_base::Status DailyFileOutput::open_day(std::int64_t day) {
    const std::string name = file_name(prefix_, day);
    prune(name);
    const std::filesystem::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error("cannot open " + path.string()));
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    day_ = day;
    const std::string s = path.string();
    auto copy = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    path_cstr_.store(copy.get(), std::memory_order_release);
    paths_.push_back(std::move(copy));
    return {};
}

void DailyFileOutput::prune(const std::string& keep_name) {
    struct Old {
        std::int64_t born;
        std::string name;
    };
    std::vector<Old> old;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == keep_name || !name.starts_with(prefix_) || !name.ends_with("log"))
            continue;
        std::error_code ec2;
        if (!it->is_regular_file(ec2))
            continue;
        old.push_back({birth_ns(it->path()), name});
    }
    if (old.size() < keep_)
        return;
    // Oldest first; dated names order the same way as their days, so they
    // settle files born in the same instant.
    std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) {
        return a.born != b.born ? a.born < b.born : a.name < b.name;
    });
    const std::size_t remove = old.size() - (keep_ - 1);
    for (std::size_t i = 0; i < remove; ++i) {
        std::error_code ec2;
        std::filesystem::remove(dir_ / old[i].name, ec2);
    }
}

std::filesystem::path DailyFileOutput::current_path() const {
    const char* p = current_path_cstr();
    return p ? std::filesystem::path(p) : std::filesystem::path();
}

void DailyFileOutput::write(std::string_view lines) {
    const std::int64_t day = utc_day(clock_->now());
    // When the new day's file cannot be opened, the old one goes on.
    if (day != day_)
        (void)open_day(day);
    write_all(fd_, lines);
}

struct BackgroundWriter::State {
    std::mutex mu;
    std::condition_variable wake;  // the writer waits here for lines
    std::condition_variable done;  // flush() waits here for the writer
    // Queued lines back to back: one buffer, no allocation per line.
    std::string queue;
    std::size_t queued_lines = 0;
    std::size_t capacity;
    std::uint64_t pushed = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::chrono::milliseconds linger{};
    bool stop = false;
    bool writer_waiting = false;  // asleep with nothing queued: a push wakes it
    bool hurry = false;           // an urgent line or a flush() ends the linger
    std::thread thread;
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<Output> output, std::size_t capacity,
                                   std::chrono::milliseconds linger)
    : output_(std::move(output)), state_(std::make_unique<State>()) {
    state_->capacity = std::max<std::size_t>(capacity, 1);
    state_->linger = std::max(linger, std::chrono::milliseconds(0));
    state_->queue.reserve(64 * 1024);
    state_->thread = std::thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(state_->mu);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
}

bool BackgroundWriter::push(std::string_view line, bool urgent) {
    bool wake;
    {
        std::lock_guard lock(state_->mu);
        if (state_->queued_lines >= state_->capacity) {
            ++state_->dropped;
            return false;
        }
        state_->queue.append(line);
        ++state_->queued_lines;
        ++state_->pushed;
        // A queue half full ends the linger too: a burst is written out
        // before lines would be dropped.
        const bool hurry = urgent || state_->queued_lines * 2 >= state_->capacity;
        wake = state_->writer_waiting || (hurry && !state_->hurry);
        state_->writer_waiting = false;
        state_->hurry = state_->hurry || hurry;
    }
    // A busy or lingering writer picks the line up with its next batch: no
    // system call.
    if (wake)
        state_->wake.notify_one();
    return true;
}

bool BackgroundWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    const std::uint64_t target = state_->pushed;
    if (state_->written < target) {
        state_->hurry = true;
        state_->wake.notify_one();
    }
    return state_->done.wait_for(lock, limit, [&] { return state_->written >= target; });
}

std::uint64_t BackgroundWriter::dropped() const {
    std::lock_guard lock(state_->mu);
    return state_->dropped;
}

void BackgroundWriter::run() {
    std::string batch;
    batch.reserve(64 * 1024);
    std::unique_lock lock(state_->mu);
    while (true) {
        while (!state_->stop && state_->queued_lines == 0) {
            state_->writer_waiting = true;
            state_->wake.wait(lock);
        }
        state_->writer_waiting = false;
        if (state_->queued_lines == 0)
            break;  // stopping, and everything is written
        batch.swap(state_->queue);
        const std::size_t n = state_->queued_lines;
        state_->queued_lines = 0;
        lock.unlock();
        output_->write(batch);
        batch.clear();
        // A burst may have grown the buffer: do not keep megabytes for ever.
        if (batch.capacity() > (4u << 20)) {
            std::string().swap(batch);
            batch.reserve(64 * 1024);
        }
        lock.lock();
        state_->written += n;
        state_->done.notify_all();
        // Lines of the next linger go out as one batch (see the class).
        if (!state_->hurry && !state_->stop && state_->linger.count() > 0)
            state_->wake.wait_for(lock, state_->linger,
                                  [&] { return state_->hurry || state_->stop; });
        state_->hurry = false;
    }
}

}  // namespace pt_log

/*
 * Sets up the process's log files once, lets the filter change while running, reads the logs back,
 * and records a fatal error in them. init runs set_up a single time: it opens a main and an audit
 * output, wraps each in a background writer, installs the dispatch over both and then the fatal
 * hooks. Callers share the resulting LogHandle, which swaps the filter, flushes the writers and
 * finds the newest files. When the process dies, on_terminate or on_signal bypasses the writers
 * and appends one JSON line through write_record. Both use the state behind g_fatal, whose fired
 * flag lets only the first of them write.
 */
#include "obs/logging.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "format.hpp"
#include "json_string.hpp"
#include "log.hpp"

#ifndef PT_VERSION
#define PT_VERSION "0.1.0"
#endif

namespace pt_node::obs::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pt_node::logging";

// The result is a view into the caller's text, so that text must outlive it. Input of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// ---- The fatal-error record ------------------------------------------------
//
// Written synchronously on the failing thread, straight to the file: the
// background writers may never run again. The signal path allocates nothing
// and takes no lock, so everything it needs is prepared at installation.

// A fixed buffer that formats without allocating.
class FixedText {
  public:
    FixedText(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}
    void put(std::string_view s) {
        // Text beyond the capacity is cut, so len_ never passes cap_ and the subtraction cannot
        // wrap. With cap_ 64 and len_ 60, a piece of 10 bytes adds 4.
        const std::size_t n = std::min(s.size(), cap_ - len_);
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
    }
    void put_char(char c) {
        if (len_ < cap_)
            buf_[len_++] = c;
    }
    // Digits come out lowest first, so tmp is filled from its end: 0x1a stores 'a', then '1'
    // before it, and puts "0x1a". The do loop runs at least once, which makes zero print as "0x0".
    void put_hex(std::uintptr_t v) {
        char tmp[2 + 2 * sizeof v];
        std::size_t i = sizeof tmp;
        do {
            tmp[--i] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        put("0x");
        put({tmp + i, sizeof tmp - i});
    }
    void put_dec(unsigned long v) {
        char tmp[24];
        std::size_t i = sizeof tmp;
        do {
            tmp[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        put({tmp + i, sizeof tmp - i});
    }
    // A JSON string literal in the record's form: only the line feed
    // short, bytes copied as they are (callers pass valid UTF-8).
    void put_json(std::string_view s) {
        pt_base::write_json_string(s, [this](std::string_view piece) { put(piece); },
                                   {.short_escapes = false, .replace_ill_formed = false});
    }
    std::string_view view() const { return {buf_, len_}; }

  private:
    char* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// What the handlers need, made ready before any of them can run. The two buffers take 80 KiB
// together, more than the 64 KiB alternate signal stack, so they must not become locals of the
// handler. They have no lock: whoever turns fired from false to true is their one user.
struct FatalState {
    std::string dir;
    std::string panic_log;  // dir/panic.log
    // Not owned. The writer that owns the output is held by the dispatch's sinks, and the dispatch
    // member below keeps those alive.
    const pt_log::DailyFileOutput* main_output = nullptr;
    std::shared_ptr<pt_log::Dispatch> dispatch;
    std::terminate_handler prev_terminate = nullptr;
    struct sigaction old_actions[NSIG] = {};
    // Set by the first failure and never cleared, so a process leaves at most one record, even if
    // a second thread fails meanwhile or the abort that ends on_terminate raises SIGABRT.
    std::atomic<bool> fired{false};
    char backtrace_buf[32 * 1024];
    char record_buf[48 * 1024];
};

FatalState* g_fatal = nullptr;  // set once by init, never freed

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
    }
    return "signal";
}

// One frame a line: "#3 0x55d0c2a1b2c3 /usr/bin/plumtrove(symbol+0x1a)".
std::string_view capture_backtrace(char* buf, std::size_t cap) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    FixedText out(buf, cap);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.put_char('\n');
        out.put_char('#');
        out.put_dec(static_cast<unsigned long>(i));
        out.put_char(' ');
        out.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            out.put_char(' ');
            out.put(info.dli_fname);
            out.put_char('(');
            if (info.dli_sname != nullptr)
                out.put(info.dli_sname);
            // The offset counts from the symbol's start when one is known, otherwise from where
            // the module is loaded: a frame at 0x55d0c2a1b2c3 in a symbol at 0x55d0c2a1b2a9 gives
            // "+0x1a". Without a symbol the name before the plus sign stays empty.
            const auto base = reinterpret_cast<std::uintptr_t>(
                info.dli_sname != nullptr ? info.dli_saddr : info.dli_fbase);
            out.put_char('+');
            out.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]) - base);
            out.put_char(')');
        }
    }
    return out.view();
}

// Shared by both fatal paths, so it must stay fit for a signal handler: it formats into record_buf
// and uses plain system calls. The caller must have won the fired flag first, since the buffer has
// room for one record. When the file cannot be opened the record is dropped silently, as there is
// nobody left to tell.
void write_record(const char* path, std::string_view backtrace, std::string_view location,
                  std::string_view message) {
    // One byte is held back so that the line feed added after the closing brace fits even when the
    // text fills the rest of the buffer.
    FixedText rec(g_fatal->record_buf, sizeof g_fatal->record_buf - 1);
    rec.put("{\"backtrace\":");
    rec.put_json(backtrace);
    rec.put(",\"level\":\"ERROR\",\"location\":");
    rec.put_json(location);
    rec.put(",\"message\":");
    rec.put_json(message);
    rec.put(",\"target\":\"panic\"}");
    std::string_view line = rec.view();
    g_fatal->record_buf[line.size()] = '\n';
    line = {g_fatal->record_buf, line.size() + 1};

    // O_APPEND puts the record after whatever the background writer has already written to the
    // same file, and O_CREAT covers panic.log, which may not exist yet.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // A write may take only part of the line or be interrupted by a signal: the first goes on with
    // the remainder, the second tries again. Any other failure ends the attempt.
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    (void)::fsync(fd);
    ::close(fd);
}

// Runs as an ordinary function on the failing thread, so unlike on_signal it may allocate and log.
// It logs the event through the dispatch first and then writes the record directly, so one of the
// two can survive if the other does not.
void on_terminate() {
    if (g_fatal != nullptr && !g_fatal->fired.exchange(true)) {
        std::string message;
        std::string location = "<unknown>:0";
        // A panic noted for this thread carries its own file and line and is preferred. For an
        // uncaught exception only what() is known, so the location stays "<unknown>:0"; a thrown
        // value that is not a std::exception leaves the message empty too.
        if (const auto* p = pt_log::thread_panic()) {
            message = p->message;
            location = p->file + ":" + std::to_string(p->line);
        } else if (auto ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
        }
        message = pt_log::utf8_lossy(message);
        location = pt_log::utf8_lossy(location);
        const std::string backtrace(
            capture_backtrace(g_fatal->backtrace_buf, sizeof g_fatal->backtrace_buf));

        // The field is not called "message": that key holds the event's own text.
        PT_ERROR("panic", "the program panicked", {"location", location},
                 {"panic_message", message}, {"backtrace", backtrace});
        // Let the event reach the file before the record, and before the
        // process goes.
        if (g_fatal->dispatch)
            g_fatal->dispatch->flush(std::chrono::milliseconds(500));

        // Looked up by listing the folder, which allocates and is therefore left to this path. The
        // path is kept in a local string so that the pointer passed to write_record stays valid.
        const auto newest = newest_with_prefix(g_fatal->dir, "plumtrove");
        const std::string path = newest ? newest->string() : g_fatal->panic_log;
        write_record(path.c_str(), backtrace, location, message);
    }
    if (g_fatal != nullptr && g_fatal->prev_terminate != nullptr)
        g_fatal->prev_terminate();
    // Reached when there was no earlier terminate handler or it returned. The SIGABRT raised here
    // enters on_signal, which finds fired set, writes nothing and passes the signal on.
    std::abort();
}

void on_signal(int sig, siginfo_t* info, void* context) {
    // g_fatal is used without a check because install_fatal_hooks sets it before it registers this
    // handler.
    if (!g_fatal->fired.exchange(true)) {
        char message[64];
        FixedText m(message, sizeof message);
        m.put("fatal signal ");
        m.put_dec(static_cast<unsigned long>(sig));
        m.put(" (");
        m.put(signal_name(sig));
        m.put(")");
        const char* path =
            g_fatal->main_output ? g_fatal->main_output->current_path_cstr() : nullptr;
        // The main output may have no path yet, or its file may have been removed; the record then
        // goes to panic.log, whose path was built at installation so that nothing is allocated
        // here.
        if (path == nullptr || ::access(path, F_OK) != 0)
            path = g_fatal->panic_log.c_str();
        write_record(path, capture_backtrace(g_fatal->backtrace_buf, sizeof g_fatal->backtrace_buf),
                     "<unknown>:0", m.view());
    }
    // Hand the signal on to whoever had it before, for good.
    const struct sigaction& old = g_fatal->old_actions[sig];
    ::sigaction(sig, &old, nullptr);
    // SA_SIGINFO tells which of the two handler forms the earlier owner registered. The old action
    // is already back in place by now, so a repeat of the signal goes straight to it.
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction != nullptr) {
        old.sa_sigaction(sig, info, context);
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
    } else {
        // Blocked while this handler runs: delivered, with the old action,
        // when it returns.
        ::raise(sig);
    }
}

// Called once, after the dispatch is installed. The state must be complete and published in
// g_fatal before the first handler is registered, since a signal can arrive right after that.
void install_fatal_hooks(const fs::path& dir, const pt_log::DailyFileOutput* main_output,
                         std::shared_ptr<pt_log::Dispatch> dispatch) {
    auto* st = new FatalState();
    st->dir = dir.string();
    st->panic_log = (dir / "panic.log").string();
    st->main_output = main_output;
    st->dispatch = std::move(dispatch);
    g_fatal = st;
    // The first backtrace() loads the unwinder, which allocates: do it now.
    void* warm[2];
    (void)::backtrace(warm, 2);
    st->prev_terminate = std::set_terminate(on_terminate);
    // A stack of its own for the handler on the main thread, so that a stack
    // overflow there is recorded too. Only there: the node's start runs on a
    // worker thread of the run time, and a thread that ends must not leave
    // a stack it does not own registered (the sanitizers unmap it then).
    if (::gettid() == ::getpid()) {
        // Never freed, because the kernel goes on using this memory for as long as the stack is
        // registered.
        static char* alt_stack = new char[64 * 1024];
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = 64 * 1024;
        (void)::sigaltstack(&ss, nullptr);
    }
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        // SA_ONSTACK moves the handler to the alternate stack where the thread has one. SA_NODEFER
        // is left out, so the signal stays blocked during the handler, which the final raise()
        // relies on.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &st->old_actions[sig]);
    }
}

// The first init's result; never freed, so the writers outlive every caller.
std::shared_ptr<LogHandle>* g_handle = nullptr;

// Lines logged just before a normal exit still reach the files.
void flush_at_exit() {
    if (g_handle != nullptr && *g_handle)
        (*g_handle)->flush(std::chrono::milliseconds(500));
}

// Gives nullptr when the folder, either output or the dispatch cannot be set up. The fatal hooks
// come after the last of these checks, so a failed start leaves the process's signal and terminate
// handling as it was.
std::shared_ptr<LogHandle> set_up(const fs::path& dir, const InitOptions& options) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        return nullptr;

    const std::string level_text = filter_text_from_env(options.pt_log, options.plumtrove_log);
    auto filter = make_filter(level_text);
    // A filter text that does not parse must not cost the program its logs, so "info" takes its
    // place.
    if (!filter)
        filter = make_filter("info");

    auto main_out = appender(dir, "plumtrove", options.clock);
    if (!main_out)
        return nullptr;
    // Taken before the owning pointer moves into the writer. Moving a unique_ptr leaves the object
    // where it is, so the address stays good for the fatal path.
    const pt_log::DailyFileOutput* main_file = main_out->get();
    auto audit_out = appender(dir, "audit", options.clock);
    if (!audit_out)
        return nullptr;
    auto main_writer = std::make_shared<pt_log::BackgroundWriter>(std::move(*main_out));
    auto audit_writer = std::make_shared<pt_log::BackgroundWriter>(std::move(*audit_out));

    std::vector<pt_log::Sink> sinks;
    sinks.push_back({.format = pt_log::Format::Json, .only_target = "", .writer = main_writer});
    sinks.push_back(
        {.format = pt_log::Format::Json, .only_target = "audit", .writer = audit_writer});
    auto dispatch =
        std::make_shared<pt_log::Dispatch>(std::move(*filter), std::move(sinks), options.clock);
    if (!pt_log::install(dispatch))
        return nullptr;

    install_fatal_hooks(dir, main_file, dispatch);

    PT_INFO(kTarget, "logging started", {"version", PT_VERSION}, {"os", build_os()},
            {"arch", build_arch()}, {"level", level_text});

    return std::make_shared<LogHandle>(
        dir, std::move(dispatch), level_text,
        std::vector<std::shared_ptr<pt_log::BackgroundWriter>>{main_writer, audit_writer});
}

}  // namespace

LogHandle::LogHandle(fs::path dir, std::shared_ptr<pt_log::Dispatch> filter_handle,
                     std::string level_text,
                     std::vector<std::shared_ptr<pt_log::BackgroundWriter>> writer_guards)
    : dir_(std::move(dir)),
      filter_handle_(std::move(filter_handle)),
      level_text_(std::move(level_text)),
      writer_guards_(std::move(writer_guards)) {}

// Newest means last modified, not highest in name order. When no file matches, the returned name
// is a default that need not exist.
fs::path LogHandle::current_file() const {
    return newest_with_prefix(dir_, "plumtrove").value_or(dir_ / "plumtrove.log");
}

fs::path LogHandle::current_audit_file() const {
    return newest_with_prefix(dir_, "audit").value_or(dir_ / "audit.log");
}

std::string LogHandle::level() const {
    std::lock_guard lock(level_mu_);
    return level_text_;
}

// Parses before it changes anything, so a bad text returns the error and leaves both the filter
// and level() as they were. The change is logged under the "audit" target, which filter_directives
// keeps at trace whatever level is chosen.
pt_base::Status LogHandle::set_level(std::string_view text) {
    const std::string trimmed(trim(text));
    auto filter = make_filter(trimmed);
    if (!filter)
        return std::unexpected(std::move(filter.error()));
    filter_handle_->set_filter(std::move(*filter));
    {
        std::lock_guard lock(level_mu_);
        level_text_ = trimmed;
    }
    PT_INFO("audit", "log level changed", {"new_level", trimmed});
    return {};
}

bool LogHandle::flush(std::chrono::milliseconds limit) const {
    bool ok = true;
    for (const auto& w : writer_guards_)
        ok = w->flush(limit) && ok;
    return ok;
}

InitOptions InitOptions::from_environment() {
    InitOptions o;
    if (const char* v = std::getenv("PT_LOG"))
        o.pt_log = v;
    if (const char* v = std::getenv("PLUMTROVE_LOG"))
        o.plumtrove_log = v;
    return o;
}

std::shared_ptr<LogHandle> init(const fs::path& dir) {
    return init(dir, InitOptions::from_environment());
}

// Only the first call sets anything up. Later ones ignore their arguments and get the same handle,
// or the same nullptr if that first attempt gave none. Callers arriving at the same time wait in
// call_once until g_handle is set.
std::shared_ptr<LogHandle> init(const fs::path& dir, const InitOptions& options) {
    static std::once_flag once;
    std::call_once(once, [&] {
        g_handle = new std::shared_ptr<LogHandle>(set_up(dir, options));
        if (*g_handle)
            std::atexit(flush_at_exit);
    });
    return *g_handle;
}

// PT_LOG wins over PLUMTROVE_LOG. A value that is not valid UTF-8 counts as unset, so the choice
// falls through to the next one and at last to "info".
std::string filter_text_from_env(const std::optional<std::string>& pt_log,
                                 const std::optional<std::string>& plumtrove_log) {
    if (pt_log && pt_log::is_valid_utf8(*pt_log))
        return *pt_log;
    if (plumtrove_log && pt_log::is_valid_utf8(*plumtrove_log))
        return *plumtrove_log;
    return "info";
}

// A bare level word applies to the program's own targets and holds the rest at error: "debug"
// becomes "error,pt_node=debug,pt_proto=debug,plumtrove=debug,audit=trace". Other text is taken as
// directives, so "pt_node=trace" becomes "pt_node=trace,audit=trace". The audit part is added
// either way, so that a quieter level does not silence the audit log.
std::string filter_directives(std::string_view text) {
    const std::string_view t = trim(text);
    for (std::string_view word : {"error", "warn", "info", "debug", "trace"}) {
        if (t == word) {
            const std::string w(word);
            return "error,pt_node=" + w + ",pt_proto=" + w + ",plumtrove=" + w + ",audit=trace";
        }
    }
    return std::string(t) + ",audit=trace";
}

pt_base::Result<pt_log::Filter> make_filter(std::string_view text) {
    auto f = pt_log::Filter::parse(filter_directives(text));
    if (!f)
        return pt_base::fail("not a valid log level or filter: " + f.error().message());
    return f;
}

pt_base::Result<std::unique_ptr<pt_log::DailyFileOutput>> appender(
    const fs::path& dir, std::string_view prefix, std::shared_ptr<const pt_log::Clock> clock) {
    return pt_log::DailyFileOutput::open(dir, std::string(prefix), kKeepFiles, std::move(clock));
}

// Compares modification times of names that start with the prefix and end in ".log". A folder that
// cannot be read gives nullopt, and a file whose time cannot be read is passed over, as it may
// vanish during the listing. On equal times the one listed later wins.
std::optional<fs::path> newest_with_prefix(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = pt_log::utf8_lossy(it->path().filename().string());
        if (!name.starts_with(prefix) || name.size() < 4 || !name.ends_with(".log"))
            continue;
        std::error_code ec2;
        const auto t = it->last_write_time(ec2);
        if (ec2)
            continue;
        if (!best || t >= best_time) {
            best = it->path();
            best_time = t;
        }
    }
    return best;
}

// Reads at most the last kTailWindow bytes, so the cost does not grow with the log; fewer than n
// lines come back when the window holds fewer. A file that cannot be opened or measured gives an
// empty list.
std::vector<std::string> tail_lines(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec)
        size = 0;
    const std::uint64_t window = std::min<std::uint64_t>(size, kTailWindow);
    if (!in.seekg(static_cast<std::streamoff>(size - window)))
        return {};
    std::string bytes(window, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(window));
    // The file may have shrunk since its size was taken; what was not read is cut off so that no
    // zero bytes end up in the lines.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));

    const std::string text = pt_log::utf8_lossy(bytes);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        // A line feed ends a line and does not start another: "a\nb\n" gives "a" and "b", while an
        // unfinished last line is still returned.
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    // The window may start inside a line.
    if (size > kTailWindow && !lines.empty())
        lines.erase(lines.begin());
    // Keeps the newest lines in file order: with 5 lines and n = 2 the first 3 are erased.
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

std::string_view build_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macos";
#else
    return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace pt_node::obs::logging

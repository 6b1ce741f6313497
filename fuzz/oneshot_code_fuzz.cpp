// The code `plumtrove get -` reads from standard input: whatever a pipe, a
// file or a pasted line holds. A read that succeeds gives a code of 8 to 4096
// bytes, "pt1:" in lower case, without white space; and a code the invite
// decoder takes, pasted with white space around or inside it (broken over
// lines, from a pipe), reads as that same invite.
//
// Input: [mode][standard input]. Mode bit 0 set: standard output is a
// terminal (a pseudo-terminal), so one line is read; clear: /dev/null, so
// the whole input (up to 8192 bytes) is read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz.hpp"
#include "oneshot_cli.hpp"
#include "props.hpp"
#include "sign.hpp"
#include "ticket.hpp"
#include "utf8.hpp"

namespace {

using plumtrove::oneshot_cli::TermIo;
using pt_proto::ticket::Ticket;

// The terminal's two ends, opened once: what the prompt writes is read off
// the controlling side after each input so that it never fills up.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            pt_fuzz::fail("cannot open a pseudo-terminal");
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            pt_fuzz::fail("cannot open the pseudo-terminal's other end");
    }
    void drain() const {
        char buf[4096];
        while (::read(master, buf, sizeof buf) > 0) {
        }
    }
};

const Pty& pty() {
    static const Pty p;
    return p;
}

int dev_null() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// The input as a file that standard input reads from its start.
int stdin_of(pt_fuzz::ByteView bytes) {
    const int fd = ::memfd_create("stdin", MFD_CLOEXEC);
    if (fd < 0)
        pt_fuzz::fail("cannot make a memory file");
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            pt_fuzz::fail("cannot write the memory file");
        at += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

pt_base::Result<std::string> read_code(int in_fd, int out_fd) {
    auto io = TermIo::create(
        {.in_fd = in_fd, .out_fd = out_fd, .copy = [](std::string_view) { return false; }});
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, io->read_ticket(), boost::asio::use_future);
    // The read runs on a thread of its own and wakes the waiting coroutine.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(5));
    }
    return fut.get();
}

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    const bool console = in[0] & 1;
    const pt_fuzz::ByteView body = in.subspan(1);
    const int in_fd = stdin_of(body);
    auto code = read_code(in_fd, console ? pty().slave : dev_null());
    ::close(in_fd);
    if (console)
        pty().drain();

    if (code) {
        PT_FUZZ_CHECK(code->size() >= 8 && code->size() <= 4096);
        PT_FUZZ_CHECK(code->starts_with("pt1:"));
        PT_FUZZ_CHECK(pt_text::is_valid_utf8(*code));
        for (char32_t c : pt_text::code_points(*code))
            PT_FUZZ_CHECK(!pt_text::is_white_space(c));
    } else {
        PT_FUZZ_CHECK(code.error().message() == "stdin did not contain a valid pt1: code");
    }

    // What was pasted: the first line on a terminal, everything from a pipe.
    std::string_view pasted = pt_fuzz::text_of(body);
    if (console)
        pasted = pasted.substr(0, pasted.find('\n'));
    else if (pasted.size() > 8192)
        return;
    const auto invite = Ticket::decode(pt_text::utf8_lossy(pasted));
    if (!invite)
        return;
    PT_FUZZ_CHECK(code.has_value());
    auto back = Ticket::decode(*code);
    PT_FUZZ_CHECK(back.has_value() && *back == *invite);
}

std::vector<pt_fuzz::Bytes> seeds() {
    pt_proto::sign::Seed seed{};
    seed[0] = 9;
    Ticket t;
    t.room.bytes.fill(0x11);
    t.peer = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    t.secret.fill(0xa0);
    t.expires = 1'800'000'000;
    t.hints = {"192.0.2.1:4433", "https://relay.example.org/"};
    const std::string code = *t.encode();
    std::string upper = code;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {
        pt_fuzz::tagged(0, pt_fuzz::to_bytes(code + "\n")),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(code + "\r\nsomething else\n")),
        pt_fuzz::tagged(0,
                        pt_fuzz::to_bytes("  " + code.substr(0, 30) + "\n" + code.substr(30, 40) +
                                          "\u00a0\t\n" + code.substr(70) + "\n")),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(" " + upper)),
        pt_fuzz::tagged(0, pt_fuzz::to_bytes("pt1:")),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "oneshot_code",
    .seeds = seeds,
    .run = run,
    .max_alloc = 1 << 20,
    .max_len = 12 << 10,
    .tokens = {"pt1:", "PT1:", "\n", "\r\n", " ", "\t", "\u00a0", "\u2028", "\u3000", "\u0085",
               "\xff", "\xc3\xa9"},
};

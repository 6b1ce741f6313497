/*
 * Turns the command line into relay settings, keeps the file of allowed keys, and decides for each
 * client whether it gets in, gets in restricted or is refused. relay_options checks the arguments
 * and picks the access mode; RelayPolicy loads the allow file named there and rereads it, when
 * due, from the identity check itself. connect runs that check, then the connection limits, and
 * disconnect gives the place back, so the two calls must pair up. The allow list and the
 * connection counts each have a mutex of their own, and neither is taken while the other is held.
 */
#include "relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>

#include "codec.hpp"
#include "format.hpp"
#include "log.hpp"

namespace pt_server::relay {

namespace {

constexpr std::string_view kTarget = "pt_server::relay";

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The mask keeps the six payload bits of a continuation byte and also drops the bits that sign
    // extension adds where char is signed. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if (b < 0xE0) {
        len = 2;
        return (char32_t(b & 0x1F) << 6) | cont(1);
    }
    if (b < 0xF0) {
        len = 3;
        return (char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    len = 4;
    return (char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Unicode White_Space (the byte-order mark is not white space).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The first character's length when it is white space, else 0.
std::size_t space_len_at(std::string_view s, std::size_t i) {
    std::size_t len = 0;
    return is_space(decode_at(s, i, len)) ? len : 0;
}

// Cuts white space by whole characters from both ends, so a two-byte space such as U+00A0 (C2 A0)
// goes as one unit; a string of nothing but white space ends up empty.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = space_len_at(s, 0);
        if (n == 0)
            break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Step back to the start of the last character.
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            --i;
        if (space_len_at(s, i) == 0)
            break;
        s = s.substr(0, i);
    }
    return s;
}

// Looks at decoded characters, not bytes: UTF-8 writes 128 to 159 as two bytes, and a plain byte
// test would also hit continuation bytes of ordinary letters, such as the 84 in C3 84.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        if (c <= 31 || (c >= 127 && c <= 159))
            return true;
        i += len;
    }
    return false;
}

std::string url_length_message() {
    return "--relay-public-url must be a valid URL of at most " +
           std::to_string(kMaxPublicUrlBytes) + " bytes";
}

// Length picks the encoding: 32 bytes are 64 hex digits, while base32 needs 52 characters (256
// bits at 5 each, rounded up). The decoded size is checked as well, so a base32 word for fewer or
// more bytes is rejected.
std::optional<PeerKey> parse_key(std::string_view word) {
    pt_base::Result<pt_base::Bytes> bytes =
        word.size() == 64 ? pt_base::hex_decode(word, 32) : pt_base::base32_decode(word);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    return PeerKey::from_bytes(*bytes);
}

}  // namespace

std::string RelayTls::debug_string() const {
    return "RelayTls::Pem(" + https.to_string() + ")";
}

std::filesystem::path default_allow_file(const std::filesystem::path& data_dir) {
    return data_dir / kAllowFileName;
}

std::optional<std::string> normalized_relay_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::nullopt;
    try {
        boost::urls::url u(*parsed);
        u.normalize();
        if ((u.scheme() == "http" && u.port() == "80") ||
            (u.scheme() == "https" && u.port() == "443"))
            u.remove_port();
        if (!u.encoded_path().empty() || !u.has_authority())
            return std::string(u.buffer());
        // An empty path after an authority serialises as "/".
        std::string out(u.scheme());
        out += "://";
        out += u.encoded_authority();
        out += '/';
        if (u.has_query()) {
            out += '?';
            out += u.encoded_query();
        }
        if (u.has_fragment()) {
            out += '#';
            out += u.encoded_fragment();
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::expected<std::optional<RelayOptions>, std::string> relay_options(
    const cli::Args& a, const std::filesystem::path& data_dir) {
    const bool enabled =
        a.relay_http || a.relay_cert || a.relay_key || a.relay_https || a.relay_quic;
    if (!enabled) {
        if (a.relay_allow_file || a.relay_open || a.relay_public_url || a.relay_max_clients ||
            a.relay_rate_kib)
            return std::unexpected(
                "relay options were given without enabling the relay (pass --relay-http or "
                "--relay-cert/--relay-key)");
        return std::nullopt;
    }
    if (a.offline)
        return std::unexpected("--offline cannot be combined with relay options");
    if (a.relay_open && a.relay_allow_file)
        return std::unexpected(
            "--relay-open and --relay-allow-file cannot be used together (pick one)");
    // Both or neither: the TLS branch below tests only relay_cert and then dereferences relay_key,
    // so it relies on this check.
    if (a.relay_cert.has_value() != a.relay_key.has_value())
        return std::unexpected("--relay-cert and --relay-key go together");

    RelayOptions o;
    if (a.relay_cert) {
        o.tls = RelayTls{*a.relay_cert, *a.relay_key,
                         a.relay_https.value_or(SocketAddr::v4(0, 0, 0, 0, 443))};
        if (!a.relay_public_url)
            return std::unexpected(
                "with TLS give the address members will use: --relay-public-url " +
                std::string(kExampleUrl) + " (the certificate must be valid for that name)");
    } else if (a.relay_https || a.relay_quic) {
        return std::unexpected(
            "--relay-https and --relay-quic need a certificate (--relay-cert and --relay-key)");
    }

    if (a.relay_public_url) {
        const std::string_view t = trim(*a.relay_public_url);
        if (t.empty() || t.size() > kMaxPublicUrlBytes || has_control(t))
            return std::unexpected(url_length_message());
        auto parsed = boost::urls::parse_absolute_uri(t);
        auto normal = normalized_relay_url(t);
        if (!parsed || !normal)
            return std::unexpected("--relay-public-url \"" + std::string(t) +
                                   "\" is not a valid URL (use " + std::string(kExampleUrl) + ")");
        // The server code carries the normalised form, which may be longer
        // (an added "/"): measure that too, so start-up cannot fail on it.
        if (normal->size() > kMaxPublicUrlBytes)
            return std::unexpected(url_length_message());
        const auto scheme = parsed->scheme_id();
        const bool web =
            scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
        if (!web || !parsed->encoded_user().empty() || parsed->has_password() ||
            !parsed->has_authority() || parsed->encoded_host().empty())
            return std::unexpected(
                "--relay-public-url must be an http:// or https:// URL without user credentials");
        if (o.tls && scheme != boost::urls::scheme::https)
            return std::unexpected("with TLS, --relay-public-url must start with https://");
        o.public_url = std::string(t);
    }

    if (a.relay_http) {
        o.http_bind = *a.relay_http;
    } else {
        // Loopback with port 0 lets the system choose a free port. It is also a specific address,
        // so the check for unspecified addresses below accepts it without a public URL.
        o.http_bind = SocketAddr::v4(127, 0, 0, 1, 0);
    }
    if (!o.tls && !o.public_url && o.http_bind.is_unspecified()) {
        const std::string port = std::to_string(o.http_bind.port);
        return std::unexpected("listening on " + o.http_bind.to_string() +
                               " needs --relay-public-url http://your-host:" + port +
                               " (or bind a specific address like 127.0.0.1:" + port + ")");
    }
    // Open mode leaves allow_file empty; otherwise a path is set even when none was typed, and
    // RelayPolicy tells the two modes apart by that alone.
    o.access = a.relay_open
                   ? RelayAccess::open()
                   : RelayAccess{a.relay_allow_file.value_or(default_allow_file(data_dir))};
    if (o.tls)
        o.quic_bind = a.relay_quic.value_or(SocketAddr::v4(0, 0, 0, 0, 7842));
    o.max_clients = a.relay_max_clients.value_or(kDefaultMaxClients);
    if (a.relay_rate_kib) {
        const std::uint32_t n = *a.relay_rate_kib;
        // KiB to bytes, held at the 32-bit maximum: 4194303 * 1024 = 4294966272 still fits, one
        // more would wrap to 0. The burst is four times the rate with the same cap, so 2048 gives
        // 2097152 and 8388608, the defaults.
        o.rate = n > 4'194'303 ? UINT32_MAX : n * 1024;
        o.burst = o.rate > 1'073'741'823 ? UINT32_MAX : o.rate * 4;
    }
    return o;
}

std::string_view allow_file_template() {
    return "# Keys allowed to use this relay: one per line (64 hex characters; anything after the "
           "key is a note).\n"
           "# Ask each friend for their key (Plumtrove: /status shows it). Changes are picked "
           "up within seconds; no restart needed.\n"
           "# An empty list admits nobody.\n";
}

pt_base::Status write_starter_allow_file(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return {};
    auto failure = [&](const std::string& why) {
        return pt_base::fail("cannot create allow-file " + path.string() + ": " + why);
    };
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return failure(ec.message());
    }
    // Never truncate: a file that exists but could not be looked up stays.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return failure(std::strerror(errno));
    std::string_view t = allow_file_template();
    while (!t.empty()) {
        // A write may take only part of the text, so the loop goes on with the rest; one
        // interrupted by a signal before it wrote anything is tried again.
        const ssize_t n = ::write(fd, t.data(), t.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno before the message is built.
            const int e = errno;
            ::close(fd);
            return failure(std::strerror(e));
        }
        t.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        return failure(std::strerror(errno));
    return {};
}

FileStamp FileStamp::of(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005. The size is kept
    // too, so a rewrite within one timestamp tick still shows if the length changed.
    return {true, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(st.st_size)};
}

AllowList parse_allow_list(std::string_view text) {
    AllowList out;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Counted before any skip, so blank and comment lines keep the numbers in error texts
        // equal to those an editor shows.
        ++line_no;
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        std::size_t end = 0;
        // The key ends at the first white space: in "KEY old laptop" end stops at 3, and the rest
        // is left unread as a note.
        while (end < line.size() && space_len_at(line, end) == 0) {
            std::size_t len = 0;
            decode_at(line, end, len);
            end += len;
        }
        if (auto key = parse_key(line.substr(0, end)))
            out.keys.insert(*key);
        else
            out.errors.push_back("line " + std::to_string(line_no) + " is not a valid key");
    }
    return out;
}

RelayPolicy::RelayPolicy(RelayAccess access, std::size_t max_clients, std::set<PeerKey> always,
                         Clock clock)
    : access_(std::move(access)),
      always_(std::move(always)),
      max_clients_(max_clients),
      clock_(std::move(clock)) {}

std::shared_ptr<RelayPolicy> RelayPolicy::with_always(RelayAccess access, std::size_t max_clients,
                                                      std::set<PeerKey> always, Clock clock) {
    auto p = std::make_shared<RelayPolicy>(std::move(access), max_clients, std::move(always),
                                           std::move(clock));
    // Forced so that the list is in place before anyone can ask. A failed read still returns a
    // policy, which has no listed keys until a later look succeeds.
    p->reload(true);
    return p;
}

// Works under allow_mu_ from the interval check to the swap, so callers wait while the file is
// read and see either the old list or the new one. std::mutex does not recurse: a caller must not
// hold it already.
void RelayPolicy::reload(bool force) {
    if (!access_.allow_file)
        return;
    const std::filesystem::path& path = *access_.allow_file;
    std::lock_guard lk(allow_mu_);
    const Instant now = clock_();
    if (!force && allow_.last_look && now - *allow_.last_look < kLookInterval)
        return;
    allow_.last_look = now;
    // Taken before the read: if the file changes while it is being read, the stored stamp is the
    // older one and the next look loads again. Forcing skips the interval but not the comparison
    // below.
    const FileStamp stamp = FileStamp::of(path);
    if (allow_.loaded && stamp == allow_.stamp)
        return;

    auto failed = [&](const std::string& why) {
        const std::string msg = "cannot read the relay allow-file (" + why + "); " +
                                (allow_.loaded ? "keeping the previous list" : "refusing everyone");
        PT_WARN(kTarget, msg);
        // Restarts the interval from the end of the failed attempt. The stamp is not stored, so
        // the next look tries again even if the file has not changed.
        allow_.last_look = clock_();
    };
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return failed("allow-file is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxAllowFileBytes) {
        PT_WARN(kTarget, "relay allow-file exceeds 1 MiB limit; keeping previous list",
                {"bytes", static_cast<std::uint64_t>(st.st_size)});
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(std::strerror(errno));
    // One byte over the limit, so a file that grew after the stat shows: 1048576 bytes pass, while
    // 1048577 fill the buffer and are turned down.
    std::string text(kMaxAllowFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return failed(std::strerror(e));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (got > kMaxAllowFileBytes) {
        PT_WARN(kTarget, "relay allow-file exceeds 1 MiB limit; keeping previous list",
                {"bytes", static_cast<std::uint64_t>(got)});
        return;
    }
    // decode_at, which the parser uses, reads as many bytes as the lead byte announces and checks
    // no bounds, so the text has to be valid first.
    if (!pt_log::is_valid_utf8(text))
        return failed("the file is not valid UTF-8 text");

    AllowList list = parse_allow_list(text);
    for (const auto& e : list.errors) {
        const std::string msg = "relay allow-file: " + e;
        PT_WARN(kTarget, msg);
    }
    if (list.keys.empty())
        PT_WARN(kTarget,
                "the relay allow-file lists no keys: every client will be refused until you add "
                "some");
    PT_INFO(kTarget, "relay allow-file loaded",
            {"allowed_keys", static_cast<std::uint64_t>(list.keys.size())});
    allow_.keys = std::move(list.keys);
    allow_.stamp = stamp;
    allow_.loaded = true;
    // Raised after the keys are swapped and with the lock still held, so a caller that sees the
    // new value and then asks is_authorized gets this list or a later one.
    generation_.fetch_add(1);
}

std::optional<std::string> RelayPolicy::is_authorized(const PeerKey& key) {
    if (always_.contains(key) || !access_.allow_file)
        return std::nullopt;
    reload(false);
    std::lock_guard lk(allow_mu_);
    if (allow_.keys.contains(key))
        return std::nullopt;
    return std::string(kPrivateRefusal);
}

Admission RelayPolicy::admission(const PeerKey& key, Take take) {
    const bool counting = take == Take::count;
    if (auto r = is_authorized(key)) {
        // Unlisted: still let it reach the always-admitted keys (the
        // directory's own endpoint), within caps of its own.
        if (always_.empty())
            return Admission::refused(std::move(*r));
        std::lock_guard lk(counts_mu_);
        // With max_clients 200 the cap is 50; with 3 the quarter rounds down to 0 and is raised to
        // 1.
        if (restricted_active_ >= restricted_cap())
            return Admission::refused(std::move(*r));
        if (counting) {
            std::uint64_t& n = restricted_counts_[key];
            if (n >= kMaxPerKey)
                return Admission::refused(std::move(*r));
            ++n;
            ++restricted_active_;
        }
        return Admission::restrict_to_always(std::move(*r));
    }
    if (always_.contains(key))
        return {};
    std::lock_guard lk(counts_mu_);
    // Test and increment share counts_mu_, so two clients cannot both take the last place;
    // disconnect lowers active_ outside the lock, which can only free room.
    if (active_.load() >= max_clients_)
        return Admission::refused("this relay is full right now; try again in a minute");
    if (counting) {
        std::uint64_t& n = counts_[key];
        if (n >= kMaxPerKey)
            return Admission::refused("too many simultaneous relay connections for one key");
        ++n;
        active_.fetch_add(1);
    }
    return {};
}

Admission RelayPolicy::connect(const PeerKey& key) {
    auto r = try_admit(key);
    if (r.kind == Admission::refuse)
        refused_.fetch_add(1);
    else
        admitted_.fetch_add(1);
    if (r.kind == Admission::restricted)
        restricted_.fetch_add(1);
    if (r.kind != Admission::admit && r.text == kPrivateRefusal) {
        bool first = false;
        {
            std::lock_guard lk(counts_mu_);
            if (logged_.size() < kLoggedKeys)
                first = logged_.insert(key).second;
        }
        // The operator finds the key to list here; a refused client asks
        // again every few seconds, so each key is logged once.
        if (first)
            PT_INFO(kTarget, "the relay refused a key its allow-file does not list",
                    {"key", key.hex()}, {"directory_only", r.kind == Admission::restricted});
    }
    return r;
}

// `restricted` must match the answer connect gave, because the two kinds have separate counts; a
// key without an entry in the chosen map changes nothing. Entries leave with their last
// connection, so the maps hold only connected keys.
void RelayPolicy::disconnect(const PeerKey& key, bool restricted) {
    if (always_.contains(key))
        return;
    if (restricted) {
        std::lock_guard lk(counts_mu_);
        auto it = restricted_counts_.find(key);
        if (it == restricted_counts_.end())
            return;
        if (it->second <= 1)
            restricted_counts_.erase(it);
        else
            --it->second;
        if (restricted_active_ > 0)
            --restricted_active_;
        return;
    }
    {
        std::lock_guard lk(counts_mu_);
        auto it = counts_.find(key);
        if (it == counts_.end())
            return;
        if (it->second <= 1)
            counts_.erase(it);
        else
            --it->second;
    }
    std::size_t cur = active_.load();
    // Stops at 0 so the unsigned count cannot wrap; a failed exchange puts the present value into
    // cur and the test runs again.
    while (cur > 0 && !active_.compare_exchange_weak(cur, cur - 1)) {
    }
}

std::string RelayPolicy::debug_string() const {
    return "RelayPolicy { active: " + std::to_string(active_.load()) + " }";
}

}  // namespace pt_server::relay

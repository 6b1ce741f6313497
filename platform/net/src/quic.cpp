/*
 * Runs QUIC connections on ngtcp2 and GnuTLS without touching a socket: datagrams go in through
 * read, timers through handle_expiry, and write fills the caller's buffer with the next packet.
 * ngtcp2 is shown made-up IPv6 addresses that encode PathIds, and its callbacks pass events on to
 * the Handler from inside those calls. Each connection also searches for the largest packet its
 * path carries: write sends a probe, and acknowledgements, losses, timeouts or socket refusals
 * settle it. A packet may take several write calls, during which its size is fixed. The free
 * functions near the end handle packets before a connection exists.
 */
#include "quic.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls.hpp"

namespace pt_net::quic {

namespace {

// Length of the ids this side picks for itself in client, server and write_retry. Short-header
// packets do not carry it, so decode_ids has to be given the length in use.
constexpr std::size_t cid_len = 16;

// Synthetic addresses in a private IPv6 range: fd70:7400:1::<socket> for
// our side, fd70:7400:2::<slot> for the peer's.
sockaddr_in6 synth(std::uint16_t kind, std::uint32_t n) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    std::uint8_t* b = reinterpret_cast<std::uint8_t*>(&a.sin6_addr);
    b[0] = 0xfd;
    b[1] = 0x70;
    b[2] = 0x74;
    b[5] = static_cast<std::uint8_t>(kind);
    // b[4] stays zero, so kind 1 becomes the group 0001. Just the low byte of kind is kept.
    b[12] = n >> 24;
    b[13] = n >> 16;
    b[14] = n >> 8;
    // The number is stored big-endian in the last four bytes: n = 258 gives 0, 0, 1, 2, so the
    // address ends in ::102.
    b[15] = n;
    return a;
}

// Undoes synth by reading the last four bytes back. Neither the address family nor the kind byte
// is checked, so it may be given nothing but addresses that synth made.
std::uint32_t synth_id(const ngtcp2_addr& addr) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr.addr);
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
           (std::uint32_t(b[14]) << 8) | b[15];
}

// Holds the two addresses together with the ngtcp2_path that points at them. The pointers lead
// into this very object, so a copy would still refer to the original: make one as a local, use its
// path for the call, and do not copy it.
struct SynthPath {
    sockaddr_in6 local;
    sockaddr_in6 remote;
    ngtcp2_path path;
    explicit SynthPath(PathIds ids) : local(synth(1, ids.local)), remote(synth(2, ids.remote)) {
        path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local};
        path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote};
        path.user_data = nullptr;
    }
};

PathIds ids_of(const ngtcp2_path& p) {
    return {synth_id(p.local), synth_id(p.remote)};
}

ngtcp2_cid to_ng(const Cid& c) {
    ngtcp2_cid n;
    ngtcp2_cid_init(&n, c.data.data(), c.len);
    return n;
}
// Ids longer than 20 bytes, the most QUIC v1 allows, are cut to their first 20: a length of 25
// gives len 20. A header of an unknown version can announce such an id.
Cid from_ng(const std::uint8_t* data, std::size_t len) {
    Cid c;
    c.len = static_cast<std::uint8_t>(std::min<std::size_t>(len, 20));
    std::memcpy(c.data.data(), data, c.len);
    return c;
}

// Signature of ngtcp2's log_printf hook. Messages arrive without a line end, so one is added here.
void debug_log(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace

// Nanoseconds, the unit ngtcp2 counts in, from a clock that does not go backwards. acked_cb reads
// this clock itself and compares the result with times passed to write, so callers must take their
// ts from here too.
Timestamp now() {
    return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// len must fit the id's storage; nothing here checks it. The nonce level of GnuTLS's generator is
// used, as ids travel in the open.
Cid Cid::random(std::size_t len) {
    Cid c;
    c.len = static_cast<std::uint8_t>(len);
    gnutls_rnd(GNUTLS_RND_NONCE, c.data.data(), len);
    return c;
}

// ---- packet size search ----

namespace {

// Largest entry of the table that is no larger than n, or base when none fits. The last match
// wins, so the table has to be in ascending order.
std::size_t round_to_sizes(std::size_t n) {
    std::size_t r = SizeSearch::base;
    for (auto size : SizeSearch::sizes)
        if (size <= n)
            r = size;
    return r;
}

}  // namespace

std::size_t SizeSearch::for_route(std::size_t mtu, bool v6) {
    // IP header plus the 8-byte UDP header. An MTU of 1500 leaves 1452 bytes over IPv6 and 1472
    // over IPv4, before rounding down to a table size.
    const std::size_t headers = (v6 ? 40 : 20) + 8;
    // An MTU no larger than the headers is turned into 0 instead of wrapping round to a huge
    // number, and 0 then rounds to base.
    return round_to_sizes(mtu > headers ? mtu - headers : 0);
}

// Rounding here means the limit is itself a table size or base, so it can be compared directly
// with the entries that probe_size walks through.
SizeSearch::SizeSearch(std::size_t largest) : largest_(round_to_sizes(largest)) {}

// Size to try next, or 0 when there is nothing to try: a probe is still out, the table is used up,
// the next entry is above the limit, or the wait set by an earlier failure is not over.
std::size_t SizeSearch::probe_size(Timestamp ts) const {
    if (probe_ || next_ >= sizes.size() || sizes[next_] > largest_ || ts < try_at_)
        return 0;
    return sizes[next_];
}

// write calls this before each new packet, so the unchanged path has to be a no-op. On a new path
// what was learned no longer holds: the size falls to base and a probe may go out at once.
void SizeSearch::on_path(PathIds path, Timestamp ts) {
    if (has_path_ && path == path_)
        return;
    has_path_ = true;
    path_ = path;
    size_ = base;
    next_ = 0;
    losses_ = 0;
    try_at_ = ts;
    probe_.reset();
}

// end is the stream offset just past the probe's last byte, and len the size being tried, which
// may be a little more than the bytes really sent.
void SizeSearch::probe_sent(std::int64_t stream, std::uint64_t end, std::size_t len, Timestamp ts) {
    probe_ = Probe{stream, end, len, ts};
}

// ngtcp2 reports acknowledged stream data in order of offset, and one report may reach past the
// probe. With end at 5000, a report for 4000 to 5500 covers it, one for 4000 to 4900 does not.
bool SizeSearch::covers_probe(std::int64_t stream, std::uint64_t acked_end) const {
    return probe_ && probe_->stream == stream && acked_end >= probe_->end;
}

// Settles the probe once its data is acknowledged. The acknowledgement alone proves little,
// because the same bytes may have been sent again in smaller packets, so a loss at or after the
// sending time counts as a failure.
void SizeSearch::probe_answered(Timestamp recovery_start, Timestamp ts) {
    if (!probe_)
        return;
    if (recovery_start != never && recovery_start >= probe_->sent) {
        // Lost, and what came back was its data sent again.
        failed(ts);
        return;
    }
    size_ = std::max(size_, probe_->len);
    losses_ = 0;
    // Skips each entry that the proven size already covers, so the next probe tries something
    // larger.
    while (next_ < sizes.size() && sizes[next_] <= size_)
        ++next_;
    // A success lets the next size be tried without waiting.
    try_at_ = ts;
    probe_.reset();
}

// Fails the probe as soon as a loss is seen, without waiting for its data to be acknowledged after
// a resend. Losses dated before the probe left are not held against it.
void SizeSearch::on_congestion(Timestamp recovery_start, Timestamp ts) {
    if (probe_ && recovery_start != never && recovery_start >= probe_->sent)
        failed(ts);
}

// A timeout is blamed on the probe first, and the proven size is kept. With no probe out,
// black_hole_ptos timeouts in a row suggest that the path stopped carrying the larger size, so
// packets shrink to base and the search rests for restart_after.
void SizeSearch::on_timeout(std::size_t pto_count, Timestamp ts) {
    if (probe_) {
        failed(ts);
        return;
    }
    if (size_ > base && pto_count >= black_hole_ptos) {
        size_ = base;
        next_ = 0;
        losses_ = 0;
        try_at_ = ts + restart_after;
    }
}

// The socket refused a datagram of len bytes. That is certain where a loss is not, so a single
// refusal settles the probe's size, and a fall back to base searches again without the pause that
// on_timeout makes.
void SizeSearch::too_big(std::size_t len, Timestamp ts) {
    if (probe_ && len >= probe_->len) {
        failed(ts, true);
        return;
    }
    if (len <= base || len > size_)
        return;  // base always passes; bigger ones went out before a fall back
    // The path got smaller under a size that passed: search again from base.
    size_ = base;
    next_ = 0;
    losses_ = 0;
    try_at_ = ts;
}

// Drops a probe that was neither acknowledged nor found lost within probe_life, so that it cannot
// hold up the search. This is no failure: losses_ stays, and the same size may be probed again at
// once.
void SizeSearch::expire(Timestamp ts) {
    if (probe_ && ts - probe_->sent >= probe_life) {
        probe_.reset();
        try_at_ = ts;
    }
}

// Ends the probe without moving next_, so it is the same size that gets tried again, now or after
// the pause.
void SizeSearch::failed(Timestamp ts, bool refused) {
    probe_.reset();
    // A loss may have been another packet's: a size fails after a few
    // probes in a row, or at once when the socket refused it. The sizes
    // above it are not tried either.
    if (!refused && ++losses_ < max_probes) {
        try_at_ = ts;
        return;
    }
    // The count starts over, so after retry_after this size again gets up to max_probes tries
    // before the next pause.
    losses_ = 0;
    try_at_ = ts + retry_after;
}

// State behind a Conn. Its address is given to ngtcp2 as user data and is stored in ref, so it
// must stay where it was allocated; moving the unique_ptr that holds it is fine, copying the
// object is not, since the destructor frees conn and tls.
struct Conn::Impl {
    ngtcp2_conn* conn = nullptr;
    // The way from a TLS session back to the connection: GnuTLS keeps a pointer to this, and
    // ngtcp2's crypto helpers call its get_conn.
    ngtcp2_crypto_conn_ref ref{};
    gnutls_session_t tls = nullptr;
    // Borrowed, not freed here. The callbacks use it without a null check, so it has to be valid
    // for as long as the connection is being driven.
    Handler* h = nullptr;
    Config cfg;
    bool pacing = false;
    SizeSearch sizes;
    // While another path is checked, every packet keeps to the base size:
    // ngtcp2 sizes its path checks by the buffer it is given, and the other
    // path may carry no more than that.
    Timestamp other_path_until = 0;
    // Counted from the last packet that came from another path, or from the start of a checked
    // migration. path_validation_cb ends it early.
    static constexpr Timestamp other_path_quiet = 3 * SizeSearch::second;
    // The packet being filled keeps the size it was started with while
    // ngtcp2 asks for more data for it.
    std::size_t packet_cap = SizeSearch::base;
    // True from a write that returned more until the call that finishes the packet or fails
    // outright.
    bool in_packet = false;
    bool packet_probes = false;
    // First stream that put data into the probe being filled, -1 while there is none, and the
    // offset where that data ends.
    std::int64_t probe_stream = -1;
    std::uint64_t probe_end = 0;
    // The stream of the probe that is out, its packets declared lost when
    // the probe left, and when a loss of one was first seen since. BBR
    // starts no congestion event for a loss, so the search learns of a lost
    // probe from these.
    std::int64_t probe_out_stream = -1;
    std::size_t probe_stream_losses = 0;
    Timestamp probe_loss_seen = never;

    PathIds current_path() const { return ids_of(*ngtcp2_conn_get_path(conn)); }

    // When loss was last seen while the probe is out, for SizeSearch: the
    // controller's congestion event, or a lost packet of the probe's stream.
    Timestamp loss_since_probe(Timestamp ts) {
        Timestamp t = stat().congestion_recovery_start_ts;
        // The time is kept from the first call that notices the higher loss count, so it tells
        // when the loss was seen, not when it happened. A lost packet of the same stream that was
        // not the probe also counts; SizeSearch::failed allows for that by asking for several
        // losses.
        if (sizes.probing() && probe_loss_seen == never &&
            ngtcp2_conn_get_stream_loss_count(conn, probe_out_stream) > probe_stream_losses)
            probe_loss_seen = ts;
        // The later of the two times is returned, because the search asks whether a loss came
        // after the probe: with congestion at 5, a probe sent at 6 and its loss seen at 8, the
        // answer must be 8.
        if (probe_loss_seen != never && (t == never || probe_loss_seen > t))
            t = probe_loss_seen;
        return t;
    }

    // Has to run before settings, which reads both cfg and the size limit set here.
    void configure(const Config& c) {
        cfg = c;
        std::size_t largest = c.largest_packet;
        if (largest == 0) {
            // The route is unknown: no larger than ngtcp2 would send.
            ngtcp2_settings s;
            ngtcp2_settings_default(&s);
            largest = s.max_tx_udp_payload_size;
        }
        sizes = SizeSearch(largest);
    }

    ngtcp2_conn_stat stat() const {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn, &st);
        return st;
    }

    // The connection goes first because it holds the TLS session as its native handle. Either may
    // still be null when client or server gives up half way.
    ~Impl() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (tls)
            gnutls_deinit(tls);
    }

    static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

    // conn is read at the time of the call, so ref can be filled in before ngtcp2 has created the
    // connection.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Impl*>(ref->user_data)->conn;
    }

    static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    // ngtcp2 asks for a further id for this side. Its reset token is computed from the id and
    // reset_secret, so it can be worked out again from those two alone. The handler hears of the
    // id last, once the token exists.
    static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                          void* ud) {
        auto* self = of(ud);
        Cid c = Cid::random(len);
        ngtcp2_cid_init(cid, c.data.data(), len);
        if (ngtcp2_crypto_generate_stateless_reset_token(token, self->cfg.reset_secret.data(),
                                                         self->cfg.reset_secret.size(), cid) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        self->h->on_new_cid(c);
        return 0;
    }
    static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        of(ud)->h->on_retire_cid(from_ng(cid->data, cid->datalen));
        return 0;
    }
    static int handshake_completed_cb(ngtcp2_conn*, void* ud) {
        of(ud)->h->on_handshake_completed();
        return 0;
    }
    static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
        of(ud)->h->on_stream_open(id);
        return 0;
    }
    // data is valid just for the length of this call. Taking it does not reopen flow control: the
    // bytes have to be given back through extend_stream_window and extend_conn_window. len may be
    // 0 when the stream merely ends.
    static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t len,
                                   void* ud, void*) {
        of(ud)->h->on_stream_data(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
        return 0;
    }
    static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len,
                        void* ud, void*) {
        auto* self = of(ud);
        // Settled before the handler is told, and the loss check runs just for the report that
        // reaches the probe's end. ngtcp2 passes no time to this callback, hence now().
        if (self->sizes.covers_probe(id, off + len)) {
            auto ts = now();
            self->sizes.probe_answered(self->loss_since_probe(ts), ts);
        }
        self->h->on_acked(id, off, len);
        return 0;
    }
    static int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                               std::uint64_t code, void* ud, void*) {
        // Without the flag, code carries no meaning, so the handler gets nullopt, which differs
        // from an application code of 0.
        std::optional<std::uint64_t> c;
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
            c = code;
        of(ud)->h->on_stream_close(id, c);
        return 0;
    }
    static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                               void* ud, void*) {
        of(ud)->h->on_stream_reset(id, code);
        return 0;
    }
    static int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
        of(ud)->h->on_stop_sending(id, code);
        return 0;
    }
    // Serves both directions. The new limit is not passed on; the handler learns that opening a
    // stream is worth another try.
    static int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
        of(ud)->h->on_streams_available();
        return 0;
    }
    static int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                                     void*) {
        of(ud)->h->on_stream_credit(id);
        return 0;
    }
    static int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        of(ud)->h->on_stateless_reset();
        return 0;
    }
    static int path_validation_cb(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                                  ngtcp2_path_validation_result res, void* ud) {
        // The check is over whichever way it went, so packets may go back to the size the search
        // allows.
        of(ud)->other_path_until = 0;
        of(ud)->h->on_path_validation(ids_of(*path), res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
        return 0;
    }

    ngtcp2_callbacks callbacks(bool server) const {
        ngtcp2_callbacks cb{};
        if (server) {
            // A server derives its Initial keys from the id in the client's first packet.
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            // A client makes its Initial keys and starts the TLS handshake itself, and it is the
            // side that can be sent a Retry.
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
            cb.extend_max_local_streams_bidi = extend_streams_cb;
            cb.extend_max_local_streams_uni = extend_streams_cb;
        }
        cb.extend_max_local_streams_bidi = extend_streams_cb;
        cb.extend_max_local_streams_uni = extend_streams_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand_cb;
        cb.get_new_connection_id = new_cid_cb;
        cb.remove_connection_id = remove_cid_cb;
        cb.handshake_completed = handshake_completed_cb;
        cb.stream_open = stream_open_cb;
        cb.recv_stream_data = recv_stream_data_cb;
        cb.acked_stream_data_offset = acked_cb;
        cb.stream_close = stream_close_cb;
        cb.stream_reset = stream_reset_cb;
        cb.stream_stop_sending = stop_sending_cb;
        cb.extend_max_stream_data = extend_stream_data_cb;
        cb.recv_stateless_reset = stateless_reset_cb;
        cb.path_validation = path_validation_cb;
        return cb;
    }

    // Fills in what ngtcp2 does locally (s) and what the peer is told (p). ts becomes the
    // connection's starting time, so it must come from the same clock as later ones.
    void settings(ngtcp2_settings& s, ngtcp2_transport_params& p, Timestamp ts) const {
        ngtcp2_settings_default(&s);
        s.initial_ts = ts;
        // Loopback and LAN round trips are far below the default 333 ms;
        // a lower first guess keeps early loss recovery quick.
        s.initial_rtt = 100 * NGTCP2_MILLISECONDS;
        // ngtcp2 can widen the receive windows up to these limits. They equal the initial windows
        // announced below, so the windows keep their configured size.
        s.max_window = cfg.conn_window;
        s.max_stream_window = cfg.stream_window;
        // Configured in milliseconds, counted by ngtcp2 in nanoseconds: 10,000 becomes
        // 10,000,000,000.
        s.handshake_timeout =
            static_cast<ngtcp2_duration>(cfg.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
        // BBR v2 sets its rate from the bandwidth and round trip it measures,
        // so random loss (Wi-Fi, mobile legs) does not collapse it as it does
        // CUBIC: over 20 ms and 80 ms paths with 1% loss it moved 20 to 45
        // times as much. Unlike BBR v1 it also backs off when a queue
        // overflows: with the in-flight limit (inflight_limit) it shared a
        // 100 Mbit/s bottleneck with a TCP CUBIC flow at 51-60%, where BBR v1
        // took 62-67%.
        s.cc_algo = NGTCP2_CC_ALGO_BBR2;
        // Packet sizes are ours to choose (SizeSearch): ngtcp2 fills the
        // buffer it is given, up to what the peer takes. Its own search
        // stops at 1,444 bytes, far below what loopback or a relay carries.
        s.no_pmtud = 1;
        s.no_tx_udp_payload_size_shaping = 1;
        // Its congestion controller counts its windows in this size: raised
        // only where the route carries more, so that on an ordinary path
        // the window starts and grows as it always did.
        s.max_tx_udp_payload_size = std::max(s.max_tx_udp_payload_size, sizes.largest());
        if (std::getenv("PT_NET_TRACE"))
            s.log_printf = debug_log;
        ngtcp2_transport_params_default(&p);
        // These limit the streams the peer may open. More are granted later through
        // extend_remote_streams.
        p.initial_max_streams_bidi = cfg.max_streams_bidi;
        p.initial_max_streams_uni = cfg.max_streams_uni;
        p.initial_max_stream_data_bidi_local = cfg.stream_window;
        p.initial_max_stream_data_bidi_remote = cfg.stream_window;
        p.initial_max_stream_data_uni = cfg.stream_window;
        // Shared by the streams together, on top of each stream's own window.
        p.initial_max_data = cfg.conn_window;
        p.max_idle_timeout =
            static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
        // Zero tells the peer that DATAGRAM frames are not accepted.
        p.max_datagram_frame_size = 0;
        // How many of its ids the peer may have in use with us at a time. Spare ones are needed to
        // change path, as a new path takes a fresh id.
        p.active_connection_id_limit = 4;
        // ngtcp2 0.12 announces greasing of the fixed bit whatever this
        // says: nothing on the socket may rely on that bit.
        p.grease_quic_bit = 0;
    }

    // Turns an ngtcp2 result into a state for the caller. Draining and the two timeouts are
    // ordinary ends without an error text; anything else fails with its text and its number, which
    // is the form write_error_close takes.
    Outcome outcome(int rv) {
        switch (rv) {
            case 0:
                return {};
            case NGTCP2_ERR_DRAINING:
                return {State::draining, {}};
            case NGTCP2_ERR_IDLE_CLOSE:
                return {State::idle_timeout, {}};
            case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
                return {State::handshake_timeout, {}};
            default:
                return {State::failed, ngtcp2_strerror(rv), rv};
        }
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

// Takes over tls: it is freed with the Impl, also when this fails, so the caller must not free it.
// scid_out is written before the connection exists, so its value means nothing after a failure.
pt_base::Result<std::unique_ptr<Conn>> Conn::client(const Config& cfg, Handler* h, PathIds path,
                                                    gnutls_session_t tls, Cid* scid_out) {
    auto impl = std::make_unique<Impl>();
    impl->h = h;
    impl->configure(cfg);
    impl->tls = tls;
    impl->ref.get_conn = Impl::get_conn;
    impl->ref.user_data = impl.get();
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0)
        return pt_base::fail("could not set up the QUIC TLS client");
    // ref lies inside the heap-allocated Impl, so this pointer stays good when the Impl is handed
    // to the Conn.
    gnutls_session_set_ptr(tls, &impl->ref);
    // The server's id is not known yet, so a client dials a random one, for which QUIC asks at
    // least 8 bytes. The server replaces it with an id of its own.
    Cid dcid = Cid::random(18), scid = Cid::random(cid_len);
    *scid_out = scid;
    ngtcp2_cid nd = to_ng(dcid), ns = to_ng(scid);
    SynthPath sp(path);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    impl->settings(s, p, now());
    auto cb = impl->callbacks(false);
    int rv = ngtcp2_conn_client_new(&impl->conn, &nd, &ns, &sp.path, NGTCP2_PROTO_VER_V1, &cb, &s,
                                    &p, nullptr, impl.get());
    if (rv != 0)
        return pt_base::fail(std::string("could not create a QUIC connection: ") +
                             ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(impl->conn, tls);
    // Starts the search at base on this path. read compares incoming paths with this one, so it
    // has to be set before the first packet arrives.
    impl->sizes.on_path(path, now());
    if (cfg.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(
            impl->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

// Takes over tls on success and on failure alike. initial is merely parsed for its header here;
// its contents are not processed, so the same packet still has to go through read.
pt_base::Result<std::unique_ptr<Conn>> Conn::server(const Config& cfg, Handler* h, PathIds path,
                                                    gnutls_session_t tls,
                                                    const std::uint8_t* initial, std::size_t len,
                                                    Cid* scid_out, const Cid* retry_odcid) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, initial, len) != 0) {
        // No Impl owns the session yet, so this one exit frees it by hand. From the assignment
        // below onwards the Impl's destructor does.
        gnutls_deinit(tls);
        return pt_base::fail("not a QUIC Initial packet");
    }
    auto impl = std::make_unique<Impl>();
    impl->h = h;
    impl->configure(cfg);
    impl->tls = tls;
    impl->ref.get_conn = Impl::get_conn;
    impl->ref.user_data = impl.get();
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0)
        return pt_base::fail("could not set up the QUIC TLS server");
    gnutls_session_set_ptr(tls, &impl->ref);
    Cid scid = Cid::random(cid_len);
    *scid_out = scid;
    ngtcp2_cid ns = to_ng(scid);
    SynthPath sp(path);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    impl->settings(s, p, now());
    // Set when the client came back with a token that check_retry_token accepted; it is the id
    // recovered from that token.
    if (retry_odcid) {
        // After a Retry the client checks both ids: the one it first dialled
        // and the one our Retry gave it.
        p.original_dcid = to_ng(*retry_odcid);
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
        s.token = hd.token;
    } else {
        // With no Retry, the id in this packet is the one the client first dialled.
        p.original_dcid = hd.dcid;
    }
    // Covers the id chosen above; ids issued later get their tokens in new_cid_cb.
    p.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(
            p.stateless_reset_token, cfg.reset_secret.data(), cfg.reset_secret.size(), &ns) != 0)
        return pt_base::fail("could not make a stateless reset token");
    auto cb = impl->callbacks(true);
    // The client's source id becomes the destination of our packets, and the version is the one it
    // used.
    int rv = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &ns, &sp.path, hd.version, &cb, &s, &p,
                                    nullptr, impl.get());
    if (rv != 0)
        return pt_base::fail(std::string("could not create a QUIC connection: ") +
                             ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(impl->conn, tls);
    impl->sizes.on_path(path, now());
    if (cfg.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(
            impl->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Outcome Conn::read(PathIds path, const std::uint8_t* data, std::size_t len, Timestamp ts) {
    auto& im = *impl_;
    SynthPath sp(path);
    ngtcp2_pkt_info pi{};
    // Handler callbacks run inside this call. acked_cb may already have settled the probe, which
    // is why probing() is asked afresh below.
    int rv = ngtcp2_conn_read_pkt(im.conn, &sp.path, &pi, data, len, ts);
    // A packet from elsewhere: ngtcp2 checks that path (or the peer moved).
    if (rv == 0 && im.sizes.has_path() && !(path == im.sizes.path()))
        im.other_path_until = ts + Impl::other_path_quiet;
    // The acknowledgements it carried may have shown the probe lost.
    if (rv == 0 && im.sizes.probing())
        im.sizes.on_congestion(im.loss_since_probe(ts), ts);
    return im.outcome(rv);
}

Outcome Conn::handle_expiry(Timestamp ts) {
    auto& im = *impl_;
    // ngtcp2 has one expiry for several timers, so comparing the count before and after shows
    // which fired. Going from 1 to 2 is a probe timeout and is reported as 2; no rise may still
    // mean that the timer declared packets lost.
    std::size_t ptos = im.stat().pto_count;
    int rv = ngtcp2_conn_handle_expiry(im.conn, ts);
    if (rv == 0) {
        auto st = im.stat();
        if (st.pto_count > ptos)
            im.sizes.on_timeout(st.pto_count, ts);
        else if (im.sizes.probing())
            im.sizes.on_congestion(im.loss_since_probe(ts), ts);
    }
    return im.outcome(rv);
}

Timestamp Conn::expiry() const {
    return ngtcp2_conn_get_expiry(impl_->conn);
}

// Writes at most one packet, with data from one stream, or none when stream is negative. A
// positive nwrite is a datagram to send on *out, and 0 means there is nothing to send now. When
// more is set the packet is unfinished: call again with the same buffer, for another stream or
// without one. offset is where iov begins in the stream, and is used to track the probe.
WriteResult Conn::write(PathIds* out, std::uint8_t* buf, std::size_t cap, std::int64_t stream,
                        std::uint64_t offset, const IoVec* iov, std::size_t iovcnt, bool fin,
                        bool more_streams, Timestamp ts) {
    auto& im = *impl_;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_vec vec[16];
    iovcnt = std::min<std::size_t>(iovcnt, 16);
    std::size_t pending = 0;
    for (std::size_t i = 0; i < iovcnt; ++i) {
        vec[i].base = const_cast<std::uint8_t*>(iov[i].data);
        vec[i].len = iov[i].len;
        pending += iov[i].len;
    }
    if (!im.in_packet) {
        // A new packet: its size, and whether it is the probe of a larger
        // one. A probe is a full packet of fresh stream data, so that its
        // acknowledgement can be told apart.
        im.sizes.on_path(im.current_path(), ts);
        im.sizes.expire(ts);
        im.packet_probes = false;
        im.probe_stream = -1;
        if (ts < im.other_path_until) {
            im.packet_cap = SizeSearch::base;
        } else {
            im.packet_cap = im.sizes.size();
            std::size_t probe = im.sizes.probe_size(ts);
            // With too little data or buffer the packet could not be filled to the size under test
            // and would prove nothing. If 3000 bytes wait and the probe is 4000, an ordinary
            // packet goes out and the probe waits.
            if (probe && stream >= 0 && pending >= probe && cap >= probe &&
                ngtcp2_conn_get_handshake_completed(im.conn)) {
                im.packet_cap = probe;
                im.packet_probes = true;
            }
        }
    }
    // Applies to the calls that continue a packet as well, since ngtcp2 needs the same buffer size
    // until it is finished.
    cap = std::min(cap, im.packet_cap);
    std::uint32_t flags = 0;
    // Lets ngtcp2 leave the packet open when there is room, so that several streams can share it.
    if (more_streams)
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 when no stream frame was written. 0 is different: it is a frame without data, such
    // as a bare end of stream.
    ngtcp2_ssize consumed = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, buf, cap, &consumed,
                                               flags, stream, iovcnt ? vec : nullptr, iovcnt, ts);
    WriteResult r;
    r.consumed = consumed;
    // One stream is followed per probe, the first to put data in. 500 bytes from offset 1000 set
    // the end to 1500, and 300 more of that stream move it to 1800; data of a second stream in the
    // same packet is not tracked.
    if (im.packet_probes && consumed > 0 && (im.probe_stream < 0 || im.probe_stream == stream)) {
        im.probe_stream = stream;
        im.probe_end = offset + static_cast<std::uint64_t>(consumed);
    }
    if (n >= 0) {
        im.in_packet = false;
        r.nwrite = n;
        if (n > 0) {
            *out = ids_of(ps.path);
            // Only a packet filled to the size tried tells about that size;
            // ngtcp2 may leave a few bytes of it unused.
            if (im.packet_probes && im.probe_stream >= 0 &&
                static_cast<std::size_t>(n) + 64 >= im.packet_cap && *out == im.sizes.path()) {
                // The probe counts from here on. For a size of 1400 the packet had to be at least
                // 1336 bytes long, given the 64 allowed above.
                im.sizes.probe_sent(im.probe_stream, im.probe_end, im.packet_cap, ts);
                im.probe_out_stream = im.probe_stream;
                // Starting point for loss_since_probe, so losses the stream had before the probe
                // left are not blamed on it.
                im.probe_stream_losses =
                    ngtcp2_conn_get_stream_loss_count(im.conn, im.probe_stream);
                im.probe_loss_seen = never;
            }
        }
        return r;
    }
    switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
            // Not a failure: the frame is in the buffer and the packet is kept open for the next
            // call.
            im.in_packet = true;
            r.more = true;
            break;
        // in_packet is left alone in this case and the next: the stream could not be written, but
        // a packet begun by an earlier call is still open and has to be finished.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            r.stream_blocked = true;
            break;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            r.stream_gone = true;
            break;
        default:
            im.in_packet = false;
            r.error = ngtcp2_strerror(static_cast<int>(n));
            break;
    }
    return r;
}

// Writes the packet that closes the connection, with the code marked as the application's or as a
// QUIC transport error. Returns its length, or 0 when there is none to send, and then *out is left
// untouched.
std::size_t Conn::write_close(PathIds* out, std::uint8_t* buf, std::size_t cap, bool application,
                              std::uint64_t code, const std::string& reason, Timestamp ts) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (application)
        ngtcp2_connection_close_error_set_application_error(&ce, code, r, reason.size());
    else
        ngtcp2_connection_close_error_set_transport_error(&ce, code, r, reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, buf, cap, &ce, ts);
    if (n <= 0)
        return 0;
    *out = ids_of(ps.path);
    return static_cast<std::size_t>(n);
}

// Closes after a library error, given by its ngtcp2 number. A TLS failure is reported with the
// alert it raised; for others ngtcp2 picks the matching transport code.
std::size_t Conn::write_error_close(PathIds* out, std::uint8_t* buf, std::size_t cap, int liberr,
                                    Timestamp ts) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ce, ngtcp2_conn_get_tls_alert(impl_->conn), nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, buf, cap, &ce, ts);
    if (n <= 0)
        return 0;
    *out = ids_of(ps.path);
    return static_cast<std::size_t>(n);
}

// Room the next write may use. An open packet keeps its size; otherwise this allows for a probe
// that is due, although write may still settle on a smaller packet. probe_size is 0 when none is
// due, so the proven size wins then.
std::size_t Conn::max_udp_payload(Timestamp ts) const {
    if (impl_->in_packet)
        return impl_->packet_cap;
    return std::max(impl_->sizes.size(), impl_->sizes.probe_size(ts));
}
std::size_t Conn::packet_size() const {
    return impl_->sizes.size();
}
std::size_t Conn::largest_packet() const {
    return impl_->sizes.largest();
}
// The ceiling ngtcp2 was set up with. It can be above largest_packet, because settings raises
// ngtcp2's default but does not lower it.
std::size_t Conn::configured_packet() const {
    return ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn);
}
void Conn::datagram_too_big(std::size_t len, Timestamp ts) {
    impl_->sizes.too_big(len, ts);
}
// Bytes to send in one go: what rate, in bytes per second, yields in burst_time, but at least two
// packets and at most the larger of quantum and packet. Were burst_time 1 ms, with a quantum of
// 64,000 and packets of 1,200, then 10 MB/s would give 10,000 and 1 MB/s would be raised from
// 1,000 to 2,400. An unknown rate gives the maximum.
std::size_t burst_limit(double rate, std::size_t quantum, std::size_t packet) {
    std::size_t most = std::max(quantum, packet);
    if (rate <= 0)
        return most;
    double slice = rate * static_cast<double>(burst_time) / 1e9;
    // Compared as doubles before the cast, since converting a value too large for size_t is
    // undefined.
    std::size_t n = slice >= static_cast<double>(most) ? most : static_cast<std::size_t>(slice);
    return std::min(most, std::max(n, 2 * packet));
}

// Most bytes to have unacknowledged: inflight_gain times what the path holds in one round trip.
// 12,500,000 bytes per second over 20 ms is 250,000 bytes before the gain. Without a rate or a
// round trip there is no limit.
std::uint64_t inflight_limit(double rate, Timestamp min_rtt, std::size_t packet) {
    if (rate <= 0 || min_rtt == 0 || min_rtt == never)
        return UINT64_MAX;
    double cap = inflight_gain * rate * static_cast<double>(min_rtt) / 1e9;
    // The floor of four packets keeps a very short round trip or a low rate from bringing sending
    // to a halt.
    return std::max(static_cast<std::uint64_t>(cap), std::uint64_t{4} * packet);
}

bool Conn::inflight_full() const {
    auto st = impl_->stat();
    // Only a controller that sets its pacing rate from a bandwidth estimate
    // (BBR) is held to it: a loss-based one's rate follows its window.
    if (st.pacing_rate <= 0)
        return false;
    // ngtcp2 gives the pacing rate in bytes per nanosecond, hence the factor.
    return st.bytes_in_flight >=
           inflight_limit(st.pacing_rate * 1e9, st.min_rtt, st.max_tx_udp_payload_size);
}

// The rate passed on is in bytes per second: a window of 100,000 over 50 ms gives 2,000,000. If
// there is no round trip either it is 0, which burst_limit takes as unknown.
std::size_t Conn::send_burst(std::size_t packet) const {
    auto st = impl_->stat();
    // A controller that sets no rate (CUBIC, Reno) is paced by ngtcp2 at
    // its window over the smoothed round trip.
    double rate = st.pacing_rate > 0 ? st.pacing_rate * 1e9
                  : st.smoothed_rtt > 0
                      ? static_cast<double>(st.cwnd) * 1e9 / static_cast<double>(st.smoothed_rtt)
                      : 0;
    return burst_limit(rate, ngtcp2_conn_get_send_quantum(impl_->conn), packet);
}
// Call after a burst has been written: ngtcp2 works out from what was sent when the next packet
// may leave.
void Conn::start_pacing(Timestamp ts) {
    ngtcp2_conn_update_pkt_tx_time(impl_->conn, ts);
}

// Moves the connection to another path, either after ngtcp2 has validated it or at once. Returns
// an empty string on success, otherwise the error text.
std::string Conn::migrate(PathIds path, bool check_first, Timestamp ts) {
    // In a checked move the current path stays in use while the other is tested, so the size is
    // held down here. An immediate move needs no such hold, as write sees the new path and
    // restarts from base.
    if (check_first)
        impl_->other_path_until = ts + Impl::other_path_quiet;
    SynthPath sp(path);
    int rv = check_first ? ngtcp2_conn_initiate_migration(impl_->conn, &sp.path, ts)
                         : ngtcp2_conn_initiate_immediate_migration(impl_->conn, &sp.path, ts);
    return rv == 0 ? std::string() : std::string(ngtcp2_strerror(rv));
}

std::size_t Conn::pto_count() const {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(impl_->conn, &st);
    return st.pto_count;
}

// Returns nullopt when ngtcp2 refuses, typically because the peer's stream limit is used up.
// on_streams_available then tells when to try again.
std::optional<std::int64_t> Conn::open_stream(bool bidi) {
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
    if (rv != 0)
        return std::nullopt;
    return id;
}

// Asks the peer to stop sending on this stream, with code as the reason. shutdown_write is the
// counterpart that abandons our own sending side.
void Conn::shutdown_read(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
}
void Conn::shutdown_write(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
}
// Credit is counted per stream and for the connection as a whole, so consumed stream bytes have to
// be returned here and in extend_conn_window; with one left out the peer stalls in the end.
void Conn::extend_stream_window(std::int64_t id, std::uint64_t n) {
    ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
}
void Conn::extend_conn_window(std::uint64_t n) {
    ngtcp2_conn_extend_max_offset(impl_->conn, n);
}
// ngtcp2 does not replace finished streams by itself, so the peer runs out of new ones unless this
// is called.
void Conn::extend_remote_streams(bool bidi, std::uint64_t n) {
    if (bidi)
        ngtcp2_conn_extend_max_streams_bidi(impl_->conn, n);
    else
        ngtcp2_conn_extend_max_streams_uni(impl_->conn, n);
}
bool Conn::is_local_stream(std::int64_t id) const {
    return ngtcp2_conn_is_local_stream(impl_->conn, id);
}

CloseError Conn::close_error() const {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(impl_->conn, &ce);
    CloseError e;
    // Other kinds, an idle timeout among them, come out as false, just as transport errors do.
    e.application = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    e.code = ce.error_code;
    // The text belongs to the connection and has an explicit length, so it is copied out.
    if (ce.reason && ce.reasonlen)
        e.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    return e;
}

bool Conn::handshake_completed() const {
    return ngtcp2_conn_get_handshake_completed(impl_->conn);
}

std::optional<std::chrono::microseconds> Conn::smoothed_rtt() const {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(impl_->conn, &st);
    // No sample has been taken yet, and the smoothed value would just be the initial guess from
    // settings.
    if (st.latest_rtt == 0)
        return std::nullopt;
    // Whole microseconds, rounded down: 1,234,567 ns gives 1234.
    return std::chrono::microseconds(st.smoothed_rtt / NGTCP2_MICROSECONDS);
}

PathIds Conn::path() const {
    return ids_of(*ngtcp2_conn_get_path(impl_->conn));
}

std::string Conn::selected_alpn() const {
    return tls::selected_alpn(impl_->tls);
}

// Reads the ids that tell which connection a packet belongs to, without any keys. A short header
// does not say how long its id is, so short_dcid_len must be the length used for our own ids.
std::optional<PacketIds> decode_ids(const std::uint8_t* data, std::size_t len,
                                    std::size_t short_dcid_len) {
    // libngtcp2 0.12 asserts (and ends the process) on an empty packet.
    if (len < min_packet_len)
        return std::nullopt;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, short_dcid_len);
    // An unsupported version still yields usable ids, which are needed to answer the packet, so it
    // is not treated as a parse failure.
    if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION)
        return std::nullopt;
    PacketIds ids;
    ids.dcid = from_ng(vc.dcid, vc.dcidlen);
    // Short headers have no source id, and the field then keeps its default.
    if (vc.scid)
        ids.scid = from_ng(vc.scid, vc.scidlen);
    ids.version = vc.version;
    // The top bit of the first byte tells long headers from short ones.
    ids.long_header = len > 0 && (data[0] & 0x80);
    return ids;
}

// Makes the same check as the start of Conn::server, so it can be asked before a TLS session is
// created for the packet.
bool is_acceptable_initial(const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    return ngtcp2_accept(&hd, data, len) == 0;
}

// Turns a client away without creating a connection: the keys for the reply follow from the id the
// client dialled, so ids must come from its own Initial. Returns 0 when nothing could be written.
std::size_t write_refusal(std::uint8_t* buf, std::size_t cap, const PacketIds& ids) {
    // The client's source id becomes our destination and the other way round.
    ngtcp2_cid d = to_ng(ids.scid), s = to_ng(ids.dcid);
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, cap, ids.version, &d, &s,
                                                          NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace {
// Time a client has to come back with its token, counted from the ts given to write_retry.
constexpr ngtcp2_duration retry_token_life = 10 * NGTCP2_SECONDS;
}  // namespace

// Tells three cases apart: an empty result when the packet has no Retry token or is not an
// acceptable Initial, invalid when the token does not verify, and valid with the id the client
// first dialled. That id is what Conn::server takes as retry_odcid.
RetryToken check_retry_token(const std::uint8_t* data, std::size_t len, const RetrySecret& secret,
                             RemoteAddr remote, Timestamp ts) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.token.len == 0 ||
        hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY)
        return {};
    ngtcp2_cid odcid;
    // The token is tied to the client's address and to the id our Retry gave out, so a token
    // presented from another address or with another destination id is refused, as is one past its
    // lifetime.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(),
                                         secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(remote.addr),
                                         remote.len, &hd.dcid, retry_token_life, ts) != 0)
        return {TokenCheck::invalid, {}};
    return {TokenCheck::valid, from_ng(odcid.data, odcid.datalen)};
}

// Nothing is remembered about the client: the first dialled id and the time travel inside the
// token, and check_retry_token recovers them. Both functions therefore need the same secret and
// clock.
std::size_t write_retry(std::uint8_t* buf, std::size_t cap, const PacketIds& ids,
                        const RetrySecret& secret, RemoteAddr remote, Timestamp ts) {
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    // The client must address its next Initial to this new id. It is not returned, since that
    // packet brings it back.
    ngtcp2_cid retry_scid = to_ng(Cid::random(cid_len));
    ngtcp2_cid odcid = to_ng(ids.dcid), client_scid = to_ng(ids.scid);
    ngtcp2_ssize tn = ngtcp2_crypto_generate_retry_token(
        token, secret.data(), secret.size(), ids.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(remote.addr), remote.len, &retry_scid, &odcid, ts);
    if (tn < 0)
        return 0;
    // The original id goes in as well because the integrity tag of a Retry packet is computed over
    // it; the client uses the tag to match the Retry to its own attempt.
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, cap, ids.version, &client_scid, &retry_scid,
                                               &odcid, token, static_cast<std::size_t>(tn));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace pt_net::quic

// The engine's I/O: UDP sockets with segmentation offload, the send
// backlog, and routing of each packet to its connection or a new attempt.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "endpoint_internal.hpp"

namespace pt_net::detail {

namespace {
void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void EngineLock::lock() {
    if (m_.try_lock())
        return;
    // With one processor the holder cannot run while we spin.
    static const bool processors = std::thread::hardware_concurrency() > 1;
    const bool spin = processors && spin_when_held_.load(std::memory_order_relaxed);
    waiting_.fetch_add(1, std::memory_order_relaxed);
    spinning_.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (unsigned i = 1;; ++i) {
        if (!spin || (i % 64 == 0 && std::chrono::steady_clock::now() >= until)) {
            spinning_.fetch_sub(1, std::memory_order_relaxed);
            m_.lock();
            break;
        }
        cpu_relax();
        if (m_.try_lock()) {
            spinning_.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
}

bool EngineLock::let_spinner_in() {
    if (spinning_.load(std::memory_order_relaxed) == 0)
        return false;
    m_.unlock();
    // A spinner tries the lock every pause: give it a few hundred.
    for (int i = 0; i < 256 && spinning_.load(std::memory_order_relaxed) > 0; ++i)
        cpu_relax();
    lock();
    return true;
}

// Every new source address of a known connection gets a slot, so a peer
// (or anyone on the path) sending from ever new addresses would grow the
// table without end. Past a bound, slots that no connection's current path,
// closing packet or send backlog names are dropped; a path that still
// mattered just gets a fresh slot with its next packet.
void EngineState::sweep_slots() {
    std::set<std::uint32_t> used;
    for (auto& c : conns) {
        if (c->q)
            used.insert(c->q->path().remote);
        if (!c->close_pkt.empty())
            used.insert(c->close_path.remote);
        // The relay a connection falls back to, and where it is moving.
        if (c->paths) {
            used.insert(c->paths->relay_home.remote);
            if (c->paths->moving_to)
                used.insert(c->paths->moving_to->remote);
        }
    }
    for (auto& sk : socks)
        for (auto& b : sk.backlog)
            used.insert(b.second.first);
    for (auto it = remotes.begin(); it != remotes.end();) {
        if (used.count(it->first)) {
            ++it;
            continue;
        }
        remote_ids.erase({it->second.sock, it->second.addr});
        it = remotes.erase(it);
    }
    slots_sweep_at = std::max<std::size_t>(4096, 2 * remotes.size());
}

// ---- sending ----

namespace {

// The MTU of the kernel's route to `to` as unbound UDP socket `fd` sees it,
// or 0. Connecting it only looks the route up: nothing is sent, and the
// socket is disconnected again for the next lookup.
std::size_t route_mtu_to(int fd, const SocketAddr& to) {
    if (fd < 0)
        return 0;
    sockaddr_storage ss;
    socklen_t sl = to.to_sockaddr(ss);
    int mtu = 0;
    socklen_t ml = sizeof mtu;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0 &&
              (to.is_v6() ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &ml)
                          : ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &ml)) == 0;
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd, &none, sizeof none);
    return ok && mtu > 0 ? static_cast<std::size_t>(mtu) : 0;
}

}  // namespace

std::size_t EngineState::largest_packet(quic::PathIds path) {
    auto it = remotes.find(path.remote);
    if (it == remotes.end())
        return 0;
    const SocketAddr* to = &it->second.addr;
    if (it->second.sock >= relay_sock_base) {
        // A relayed path's address is made up: the datagrams go to the relay.
        std::size_t ri = it->second.sock - relay_sock_base;
        if (ri >= relays.size() || !relays[ri].server)
            return 0;
        to = &*relays[ri].server;
    }
    std::size_t mtu = route_mtu ? route_mtu : route_mtu_to(route_fds[to->is_v6()].get(), *to);
    return mtu ? quic::SizeSearch::for_route(mtu, to->is_v6()) : 0;
}

void EngineState::send(quic::PathIds path, const std::uint8_t* data, std::size_t len,
                       std::size_t seg) {
    auto it = remotes.find(path.remote);
    if (it == remotes.end())
        return;
    if (path.local >= relay_sock_base) {
        relay_send(path.local, it->second.peer, data, len, seg);
        return;
    }
    if (path.local >= socks.size())
        return;
    send_raw(path.local, it->second.addr, data, len, seg);
}

void EngineState::send_raw(std::uint32_t idx, const SocketAddr& to, const std::uint8_t* data,
                           std::size_t len, std::size_t seg) {
    if (idx >= relay_sock_base) {
        auto it = remote_ids.find(std::make_pair(idx, to));
        if (it != remote_ids.end())
            relay_send(idx, remotes[it->second].peer, data, len, seg);
        return;
    }
    // Relay-only: nothing ever leaves on a direct path.
    if (cfg.relay_only || block_direct || idx >= socks.size())
        return;
    Sock& sk = socks[idx];
    if (!sk.fd)
        return;
    if (!sk.backlog.empty()) {
        // Keep order behind what is already waiting; a bounded backlog, the
        // rest is lost like any dropped datagram.
        if (sk.backlog.size() < 256)
            sk.backlog.push_back(
                {std::vector<std::uint8_t>(data, data + len), {remote_slot(idx, to), seg}});
        return;
    }
    if (drop_direct_over && std::min(len, seg) > drop_direct_over)
        return;
    sockaddr_storage ss;
    socklen_t sl = to.to_sockaddr(ss);
    for (;;) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr mh{};
        mh.msg_name = &ss;
        mh.msg_namelen = sl;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (sk.gso && len > seg) {
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t s16 = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        }
        if (!sk.gso && len > seg) {
            // No segmentation offload: one datagram at a time.
            for (std::size_t off = 0; off < len; off += seg)
                send_raw(idx, to, data + off, std::min(seg, len - off), seg);
            return;
        }
        ssize_t n;
        if (full_sends > 0) {
            --full_sends;
            n = -1;
            errno = EAGAIN;
        } else {
            n = ::sendmsg(sk.fd.get(), &mh, 0);
        }
        if (n >= 0) {
            ++direct_sent;
            direct_bytes_sent += static_cast<std::uint64_t>(n);
            return;
        }
        if (errno == EINTR)
            continue;
        // Larger than the path takes, with don't-fragment set: lost, and the
        // connection's packet size comes down. The kernel answers a
        // segment size above the path's with EINVAL.
        if (errno == EMSGSIZE ||
            (errno == EINVAL && sk.gso && len > seg && seg > quic::SizeSearch::base)) {
            too_big = std::min(len, seg);
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            sk.backlog.push_back(
                {std::vector<std::uint8_t>(data, data + len), {remote_slot(idx, to), seg}});
            drain_backlog(idx);
            return;
        }
        if (len > seg && sk.gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            sk.gso = false;
            continue;
        }
        return;  // unreachable peer and the like: QUIC recovers or times out
    }
}

void EngineState::drain_backlog(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (sk.write_wait || !sk.watch)
        return;
    sk.write_wait = true;
    arm(idx);
}

void EngineState::send_backlog(std::uint32_t idx) {
    Sock& sk = socks[idx];
    auto backlog = std::move(sk.backlog);
    sk.backlog.clear();
    for (auto& [data, meta] : backlog) {
        auto r = remotes.find(meta.first);
        if (r != remotes.end())
            send_raw(idx, r->second.addr, data.data(), data.size(), meta.second);
    }
    if (sk.backlog.empty()) {
        for (auto& c : conns)
            c->kick();
    }
}

// ---- receiving ----

void EngineState::start_read(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (!sk.watch)
        return;
    sk.want_read = true;
    arm(idx);
}

void EngineState::arm(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (!sk.watch)
        return;
    const std::uint32_t want = (sk.want_read ? EPOLLIN : 0u) | (sk.write_wait ? EPOLLOUT : 0u);
    if (want != sk.armed) {
        epoll_event ev{};
        ev.events = want | EPOLLONESHOT;
        if (::epoll_ctl(sk.watch->native_handle(), EPOLL_CTL_MOD, sk.fd.get(), &ev) == 0)
            sk.armed = want;
    }
    if (!want || sk.watching)
        return;
    sk.watching = true;
    // Handlers on the engine's own io_context hold it by plain pointer: they
    // cannot outlive it, and a strong reference from inside would be a cycle.
    sk.watch->async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = this, idx](boost::system::error_code ec) {
                             if (ec)
                                 return;
                             self->on_ready(idx);
                         });
}

void EngineState::on_ready(std::uint32_t idx) {
    std::lock_guard lk(m);
    const WakeAtTurnEnd wake_at_end;
    if (idx >= socks.size())
        return;
    Sock& sk = socks[idx];
    sk.watching = false;
    if (!sk.watch)
        return;
    // Taking the event disables the socket in the set until armed again:
    // datagrams arriving meanwhile wake nobody.
    epoll_event ev{};
    int n;
    do
        n = ::epoll_wait(sk.watch->native_handle(), &ev, 1, 0);
    while (n < 0 && errno == EINTR);
    const std::uint32_t got = n > 0 ? ev.events : 0;
    if (n > 0)
        sk.armed = 0;
    if (sk.write_wait && (got & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        sk.write_wait = false;
        send_backlog(idx);
    }
    if (sk.want_read && (got & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        sk.want_read = false;
        read_batch(idx);
    }
    arm(idx);
}

namespace {

// Datagrams taken by one receive call. Each slot holds the largest datagram
// (or segmentation-offload train) a socket hands over, so a slot is never
// cut short; one set per network thread.
struct RecvSlots {
    static constexpr std::size_t count = 8;
    static constexpr std::size_t size = 65536;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(count * size);
    std::array<sockaddr_storage, count> from{};
    std::array<iovec, count> iov{};
    struct alignas(cmsghdr) Ctrl {
        char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Ctrl, count> ctrl{};
    std::array<mmsghdr, count> msgs{};

    // The headers again, since a call overwrites their lengths.
    void reset(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            iov[i] = {data.data() + i * size, size};
            msghdr& mh = msgs[i].msg_hdr;
            mh = {};
            mh.msg_name = &from[i];
            mh.msg_namelen = sizeof from[i];
            mh.msg_iov = &iov[i];
            mh.msg_iovlen = 1;
            mh.msg_control = ctrl[i].bytes;
            mh.msg_controllen = sizeof ctrl[i].bytes;
            msgs[i].msg_len = 0;
        }
    }
};

}  // namespace

void EngineState::read_batch(std::uint32_t idx) {
    static thread_local RecvSlots rx;
    int fd = socks[idx].fd.get();
    in_batch = true;
    std::uint64_t read_bytes = 0;
    const std::uint64_t sent_before = direct_bytes_sent;
    std::size_t unflushed = 0;
    bool dry = false;  // the socket had nothing more
    bool cut = false;  // a waiter wants the lock
    // Up to 64 datagrams a turn, several to a system call: on a link slower
    // than we read they come a few at a time, and one call that finds fewer
    // than it asked for also tells the socket is empty.
    for (std::size_t taken = 0; taken < 64 && !dry && !cut;) {
        std::size_t want = std::min(RecvSlots::count, 64 - taken);
        rx.reset(want);
        int got =
            ::recvmmsg(fd, rx.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            dry = errno == EAGAIN || errno == EWOULDBLOCK;
            if (!dry)
                ++taken;  // an error queued for the socket: taken with the call
            continue;
        }
        taken += static_cast<std::size_t>(got);
        dry = static_cast<std::size_t>(got) < want;
        for (int k = 0; k < got; ++k) {
            msghdr& mh = rx.msgs[k].msg_hdr;
            std::size_t n = rx.msgs[k].msg_len;
            if (mh.msg_flags & MSG_TRUNC)
                continue;  // larger than any datagram we take: not ours
            std::uint8_t* data = rx.data.data() + static_cast<std::size_t>(k) * RecvSlots::size;
            read_bytes += n;
            std::size_t seg = n;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int g = 0;
                    std::memcpy(&g, CMSG_DATA(c), sizeof g);
                    if (g > 0)
                        seg = static_cast<std::size_t>(g);
                }
            }
            auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&rx.from[k]));
            // Relay-only: direct packets are never answered, so never read.
            if (!from || cfg.relay_only || block_direct)
                continue;
            for (std::size_t off = 0; off < n; off += seg)
                route(idx, *from, data + off, std::min(seg, n - off));
            // Acknowledge about every ack_every bytes as they are read, not
            // after the whole batch: the sender keeps sending while we still
            // decrypt, instead of the two sides taking turns. Datagrams that
            // arrive one by one (a link slower than we read) share one
            // answer per batch, instead of one for every two packets.
            unflushed += n;
            if (unflushed >= ack_every) {
                unflushed = 0;
                flush_conns();
            }
        }
        // A reader or writer waits for the lock: the rest of the datagrams
        // are read in the next turn, after it had its go.
        cut = m.wanted();
    }
    flush_dirty();
    direct_bytes_handled += read_bytes;
    // A batch cut short for a waiter tells nothing about the link. What a
    // sender reads is mostly acknowledgements: its answers count too.
    if (dry)
        m.spin_when_held(read_bytes + (direct_bytes_sent - sent_before) >= link_bound_batch);
    else if (!cut)
        m.spin_when_held(true);
    Sock& sk = socks[idx];
    const quic::Timestamp ts = quic::now();
    if (ts - sk.window_start >= rate_window) {
        // A window with nothing read in it ended the bulk rate.
        sk.last_window_bytes = ts - sk.window_start < 2 * rate_window ? sk.window_bytes : 0;
        sk.window_start = ts;
        sk.window_bytes = 0;
    }
    sk.window_bytes += read_bytes;
    if (dry && read_bytes > 0 && read_bytes < link_bound_batch &&
        sk.last_window_bytes >= pause_bytes_min && sk.last_window_bytes <= pause_bytes_max)
        pause_read(idx);
    else
        sk.want_read = true;  // armed by the caller
}

void EngineState::pause_read(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (!sk.pause)
        sk.pause = std::make_unique<asio::steady_timer>(ioc);
    sk.pause->expires_after(std::chrono::nanoseconds(read_pause));
    sk.pause->async_wait([self = this, idx](boost::system::error_code ec) {
        if (ec)
            return;
        // Whatever came meanwhile is read at once; an empty socket is
        // waited for again.
        std::lock_guard lk(self->m);
        const WakeAtTurnEnd wake_at_end;
        if (!self->socks[idx].watch)
            return;
        self->read_batch(idx);
        self->arm(idx);
    });
}

void EngineState::flush_conns() {
    if (dirty.empty())
        return;
    auto dirty_now = std::move(dirty);
    dirty.clear();
    for (auto& c : dirty_now)
        c->flush();
}

void EngineState::flush_dirty() {
    in_batch = false;
    wake(batch_wakes);
    flush_conns();
}

void EngineState::route(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
                        std::size_t len) {
    // Hole-punching probes share the socket; they never reach QUIC.
    if (punch::is_probe_datagram({data, len})) {
        if (idx < relay_sock_base)
            on_probe(idx, from, data, len);
        return;
    }
    // Every path (direct or relayed) comes through here: nothing shorter
    // than a QUIC packet reaches ngtcp2, which asserts on an empty one.
    if (len < quic::min_packet_len)
        return;
    auto ids = quic::decode_ids(data, len, 16);
    if (!ids)
        return;
    auto dcid =
        std::string_view(reinterpret_cast<const char*>(ids->dcid.data.data()), ids->dcid.len);
    if (auto it = by_cid.find(dcid); it != by_cid.end()) {
        ConnState* c = it->second.get();
        if (!c->close_pkt.empty()) {
            send(c->close_path, c->close_pkt.data(), c->close_pkt.size(), c->close_pkt.size());
            return;
        }
        if (!c->q)
            return;
        // A batch often holds many packets of one connection: flush it once.
        // Listed before the read, the list also keeps it alive should the
        // packet end it.
        if (std::find_if(dirty.begin(), dirty.end(), [c](auto& d) { return d.get() == c; }) ==
            dirty.end())
            dirty.push_back(it->second);
        auto ts = quic::now();
        auto o = c->q->read({idx, remote_slot(idx, from)}, data, len, ts);
        c->last_rx = ts;
        if (idx >= relay_sock_base)
            c->relay_rx = true;
        c->handle(o);
        return;
    }
    if (!ids->long_header || closed)
        return;
    if (auto it = incoming_by_dcid.find(ids->dcid.key()); it != incoming_by_dcid.end()) {
        auto& in = *it->second;
        if (in.packets.size() >= 8 || pending_bytes + len > max_pending_bytes)
            return;
        in.packets.emplace_back(data, data + len);
        // Counted while waiting to be taken; after that the application
        // holds the attempt.
        if (in.pending) {
            in.pending += len;
            pending_bytes += len;
        }
        return;
    }
    if (!quic::is_acceptable_initial(data, len))
        return;
    sockaddr_storage ss;
    unsigned sl = from.to_sockaddr(ss);
    auto token = quic::check_retry_token(data, len, retry_secret,
                                         {reinterpret_cast<sockaddr*>(&ss), sl}, quic::now());
    if (token.check == quic::TokenCheck::invalid) {
        // A forged, stale or misdirected Retry token: the handshake it
        // would start cannot succeed.
        send_refusal(idx, from, *ids);
        return;
    }
    const bool validated = token.check == quic::TokenCheck::valid;
    // Screened before the pending limits: an attempt answered here takes
    // no room in the queue.
    if (cfg.screen) {
        AttemptInfo info{from, idx >= relay_sock_base, std::nullopt, validated};
        if (info.relayed) {
            if (auto it = remote_ids.find(std::make_pair(idx, from)); it != remote_ids.end())
                info.relay_peer = remotes[it->second].peer;
        }
        switch (cfg.screen(info)) {
            case AttemptVerdict::queue:
                break;
            case AttemptVerdict::retry:
                // A Retry that cannot be written drops the attempt.
                if (!validated) {
                    (void)send_retry(idx, from, *ids);
                    return;
                }
                [[fallthrough]];
            case AttemptVerdict::refuse:
                send_refusal(idx, from, *ids);
                return;
            case AttemptVerdict::ignore:
                return;
        }
    }
    // Beyond the pending limits an attempt is dropped unanswered, not
    // refused: the dialer sends its Initial again, and a burst of dials
    // waits its turn instead of failing.
    if (incoming.size() >= max_pending_incoming || pending_bytes + len > max_pending_bytes)
        return;
    auto in = std::make_shared<IncomingState>();
    in->eng = shared_from_this();
    in->sock = idx;
    in->remote = from;
    in->ids = *ids;
    in->validated = validated;
    in->retry_odcid = token.odcid;
    in->packets.emplace_back(data, data + len);
    in->pending = len;
    pending_bytes += len;
    incoming.push_back(in);
    incoming_by_dcid[ids->dcid.key()] = in;
    wake(waiters);
}

void EngineState::send_refusal(std::uint32_t sock, const SocketAddr& to,
                               const quic::PacketIds& ids) {
    std::uint8_t out[256];
    if (auto n = quic::write_refusal(out, sizeof out, ids))
        send_raw(sock, to, out, n, n);
}

bool EngineState::send_retry(std::uint32_t sock, const SocketAddr& to, const quic::PacketIds& ids) {
    sockaddr_storage ss;
    unsigned sl = to.to_sockaddr(ss);
    std::uint8_t out[512];
    std::size_t n = quic::write_retry(out, sizeof out, ids, retry_secret,
                                      {reinterpret_cast<sockaddr*>(&ss), sl}, quic::now());
    if (n == 0)
        return false;
    send_raw(sock, to, out, n, n);
    ++retries_sent;
    return true;
}

void EngineState::shutdown() {
    {
        std::lock_guard lk(m);
        if (!closed) {
            closed = true;
            auto all = conns;
            for (auto& c : all) {
                if (c->q && !c->reason)
                    c->close_local({CloseKind::endpoint_closed, 0, {}});
                c->end(c->reason.value_or(CloseReason{CloseKind::endpoint_closed, 0, {}}));
            }
            // What ended connections kept goes too; a handle still open
            // then sees the close.
            for (auto& w : keeping)
                if (auto c = w.lock())
                    c->accept_uni.clear();
            keeping.clear();
            for (auto& in : incoming) {
                send_refusal(in->sock, in->remote, in->ids);
                in->done = true;
            }
            incoming.clear();
            pending_bytes = 0;
            incoming_by_dcid.clear();
            for (auto& r : relays)
                r.link->stop();
            wake(waiters);
        }
    }
    ioc.stop();
    bool joined = false;
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
        joined = true;
    }
    {
        std::lock_guard lk(m);
        for (auto& c : conns)
            c->timer.reset();
        for (auto& s : socks) {
            s.pause.reset();
            s.watch.reset();
            s.fd.reset();
        }
        addr_timer.reset();
        hold_timer.reset();
        held.clear();
    }
    // Let the relay links and waiting tasks see their cancellation and
    // finish, so that no coroutine frame is left holding the engine.
    if (joined) {
        ioc.restart();
        ioc.poll();
    }
}

}  // namespace pt_net::detail

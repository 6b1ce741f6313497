// Hole punching: a peer's candidate offer (read from the endpoint's own
// stream) and the probe datagrams anyone can send to a node's QUIC socket.
// An offer that decodes re-encodes to the same bytes and keeps at most 16
// addresses, of which only safe ones are ever probed; a datagram taken for a
// probe has exactly a probe's shape, and its proof holds only for the key
// that sealed it.
#include "fuzz.hpp"
#include "punch.hpp"

namespace {

namespace punch = pt_net::punch;
using pt_net::SocketAddr;

void offer(pt_fuzz::ByteView in) {
    // Sometimes the input starts after the magic, so mutation reaches the
    // fields instead of failing the prefix.
    pt_fuzz::Bytes with(punch::offer_magic.begin(), punch::offer_magic.end());
    with.insert(with.end(), in.begin(), in.end());
    for (auto bytes : {pt_fuzz::ByteView(in), pt_fuzz::ByteView(with)}) {
        auto o = punch::decode_offer(bytes);
        if (!o)
            continue;
        PT_FUZZ_CHECK(o->candidates.size() <= punch::max_candidates);
        auto again = punch::encode_offer(*o);
        PT_FUZZ_CHECK(pt_fuzz::Bytes(bytes.begin(), bytes.end()) == again);
        const std::vector<SocketAddr> socks = {SocketAddr::v4({0, 0, 0, 0}, 4000),
                                               *SocketAddr::parse("[::]:4000")};
        const std::vector<SocketAddr> own = {SocketAddr::v4({192, 0, 2, 1}, 4000)};
        for (const auto& a : punch::usable_candidates(o->candidates, socks, own)) {
            PT_FUZZ_CHECK(a.port() != 0 && !a.is_unspecified() && !a.is_loopback());
            PT_FUZZ_CHECK(!punch::is_multicast_or_broadcast(a) && a != own[0]);
        }
    }
}

void probe(pt_fuzz::ByteView in) {
    auto p = punch::peek_probe(in);
    if (!p)
        return;
    PT_FUZZ_CHECK(punch::is_probe_datagram(in));
    punch::MacKey key{};
    key[0] = 7;
    auto sealed = punch::seal_probe(*p, key);
    PT_FUZZ_CHECK(punch::peek_probe(sealed) == p);
    PT_FUZZ_CHECK(punch::check_probe(sealed, key));
    // The input holds the right proof only if it is the sealed datagram.
    bool same = std::equal(sealed.begin(), sealed.end(), in.begin(), in.end());
    PT_FUZZ_CHECK(punch::check_probe(in, key) == same);
}

void stream_head(pt_fuzz::ByteView in) {
    auto k = punch::classify(in, false);
    auto fin = punch::classify(in, true);
    PT_FUZZ_CHECK(fin != punch::StreamKind::undecided);
    PT_FUZZ_CHECK(k != punch::StreamKind::undecided || in.size() < punch::offer_magic.size());
}

const std::vector<pt_fuzz::Choice> choices = {{offer}, {probe}, {stream_head}};

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    punch::Offer o;
    o.tag = {1, 2, 3, 4, 5, 6, 7, 8};
    o.key[0] = 9;
    out.push_back(pt_fuzz::tagged(0, punch::encode_offer(o)));
    o.candidates = {*SocketAddr::parse("203.0.113.1:4433"), *SocketAddr::parse("[2001:db8::1]:443"),
                    *SocketAddr::parse("127.0.0.1:1"), *SocketAddr::parse("[::ffff:1.2.3.4]:9")};
    out.push_back(pt_fuzz::tagged(0, punch::encode_offer(o)));
    auto body = punch::encode_offer(o);
    out.push_back(pt_fuzz::tagged(
        0, pt_fuzz::Bytes(body.begin() + static_cast<std::ptrdiff_t>(punch::offer_magic.size()),
                          body.end())));
    punch::MacKey key{};
    key[0] = 7;
    for (auto kind : {punch::ProbeKind::probe, punch::ProbeKind::reply}) {
        punch::Probe p{kind, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {}};
        auto d = punch::seal_probe(p, key);
        out.push_back(pt_fuzz::tagged(1, pt_fuzz::Bytes(d.begin(), d.end())));
    }
    out.push_back(pt_fuzz::tagged(
        2, pt_fuzz::Bytes(punch::offer_magic.begin(), punch::offer_magic.begin() + 3)));
    out.push_back(pt_fuzz::tagged(2, {0, 0, 0, 12, 0, 1, 0, 0}));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "punch",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 64 << 10,
    .max_len = 1024,
    .tokens = {"\xff"
               "pt-path",
               "ptp1", "\x04", "\x06", "\x10", "\x11"},
};

// Relay traffic: the frame stream after the upgrade (read by relays from
// any client and by nodes from a relay) and the HTTP upgrade itself. Frames
// re-encode to their bytes, and the reader finds the same frames whatever
// pieces the bytes arrive in.
#include "fuzz.hpp"
#include "relay_proto.hpp"

namespace {

namespace relay = pt_net::relay;

// All frames of the input fed in pieces of `piece` bytes; the error, if
// any, ends the list.
std::vector<relay::Frame> read_all(pt_fuzz::ByteView in, std::size_t piece, bool& failed) {
    relay::FrameReader r;
    std::vector<relay::Frame> out;
    failed = false;
    std::size_t at = 0;
    do {
        std::size_t n = std::min(piece, in.size() - at);
        r.feed(in.subspan(at, n));
        at += n;
        for (;;) {
            auto f = r.next();
            if (!f) {
                failed = true;
                return out;
            }
            if (!*f)
                break;
            out.push_back(std::move(**f));
        }
    } while (at < in.size());
    return out;
}

void frames(pt_fuzz::ByteView in) {
    bool failed = false;
    auto whole = read_all(in, in.size() + 1, failed);
    std::vector<std::uint8_t> again;
    for (auto& f : whole) {
        // Frames re-encode to a form that decodes to the same frame (an
        // address may come back in another spelling).
        auto one = relay::encode(f);
        relay::FrameReader r;
        r.feed(one);
        auto back = r.next();
        PT_FUZZ_CHECK(back && *back && (*back)->index() == f.index());
        if (!std::holds_alternative<relay::Observed>(f))
            again.insert(again.end(), one.begin(), one.end());
    }
    // Byte-for-byte when no address frame is involved.
    bool any_observed = false;
    for (auto& f : whole)
        any_observed |= std::holds_alternative<relay::Observed>(f);
    if (!any_observed)
        PT_FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()));
    bool failed_small = false;
    auto small = read_all(in, 7, failed_small);
    PT_FUZZ_CHECK(small.size() == whole.size() && failed_small == failed);
    // The in-place reading of the relaying paths finds the same frames and
    // the same end; its datagrams carry the same key and bytes.
    relay::FrameReader r;
    r.feed(in);
    std::size_t i = 0;
    for (;; ++i) {
        auto v = r.next_view();
        if (!v) {
            PT_FUZZ_CHECK(failed && i == whole.size());
            break;
        }
        if (!*v) {
            PT_FUZZ_CHECK(!failed && i == whole.size());
            break;
        }
        PT_FUZZ_CHECK(i < whole.size());
        if (auto* d = std::get_if<relay::DatagramView>(&**v)) {
            auto* s = std::get_if<relay::Send>(&whole[i]);
            auto* rv = std::get_if<relay::Recv>(&whole[i]);
            PT_FUZZ_CHECK(s || rv);
            PT_FUZZ_CHECK(d->type == (s ? relay::FrameType::send : relay::FrameType::recv));
            PT_FUZZ_CHECK(d->key == (s ? s->to : rv->from));
            auto& data = s ? s->data : rv->data;
            PT_FUZZ_CHECK(std::equal(d->data.begin(), d->data.end(), data.begin(), data.end()));
        } else {
            PT_FUZZ_CHECK(std::get<relay::Frame>(**v).index() == whole[i].index());
        }
    }
}

void http(pt_fuzz::ByteView in) {
    auto head = relay::header_block_len(in);
    if (!head || *head == 0)
        return;
    PT_FUZZ_CHECK(*head <= in.size());
    std::string_view h = pt_fuzz::text_of(in.first(*head));
    int status = 0;
    if (!relay::check_upgrade_request(h, &status))
        PT_FUZZ_CHECK(status >= 400 && status < 500);
    (void)relay::check_upgrade_response(h);
}

const std::vector<pt_fuzz::Choice> choices = {{frames}, {http}};

std::vector<pt_fuzz::Bytes> seeds() {
    auto key = pt_net::SecretKey::generate();
    relay::Challenge ch;
    ch.nonce.fill(7);
    ch.relay_key = key.public_key();
    ch.quic_port = 7842;
    std::vector<std::uint8_t> all;
    for (const relay::Frame& f :
         {relay::Frame(ch), relay::Frame(relay::sign_challenge(key, ch)),
          relay::Frame(relay::Accepted{}),
          relay::Frame(relay::Accepted{relay::Restriction{"private", {key.public_key()}}}),
          relay::Frame(relay::Refused{"full"}),
          relay::Frame(relay::Send{key.public_key(), std::vector<std::uint8_t>(40, 1)}),
          relay::Frame(relay::Recv{key.public_key(), {1, 2, 3}}),
          relay::Frame(relay::PeerGone{key.public_key()}), relay::Frame(relay::Ping{}),
          relay::Frame(relay::Pong{}),
          relay::Frame(relay::Observed{*pt_net::SocketAddr::parse("[2001:db8::1]:443")})})
        relay::encode(f, all);
    return {
        pt_fuzz::tagged(0, all),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(relay::upgrade_request("relay.example.org"))),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(relay::upgrade_response())),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(relay::http_error(404, "Not Found"))),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "relay_frame",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    // One frame of the largest datagram, held while it is read.
    .max_alloc = 256 << 10,
    .max_len = 16 << 10,
    .tokens = {"\r\n", "\r\n\r\n", "GET ", " HTTP/1.1", "/relay",
               "Upgrade: ", "Connection: upgrade", "plumtrove-relay/1", "HTTP/1.1 101 "},
};

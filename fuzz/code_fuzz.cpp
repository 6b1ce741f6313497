// Invite codes ("pt1:") and server codes ("pts1:") as people paste them. A
// code that decodes encodes to a code that decodes to the same value.
#include "fuzz.hpp"
#include "server_ticket.hpp"
#include "sign.hpp"
#include "ticket.hpp"

namespace {

using pt_proto::dir::ServerTicket;
using pt_proto::ticket::Ticket;

// Both code types offer the same static decode and member encode, so one body serves either. Text
// that does not decode ends the run early; the checks bind only codes that were accepted.
template <typename T>
void check(pt_fuzz::ByteView in) {
    auto t = T::decode(pt_fuzz::text_of(in));
    if (!t)
        return;
    auto text = t->encode();
    PT_FUZZ_CHECK(text.has_value());
    auto back = T::decode(*text);
    PT_FUZZ_CHECK(back.has_value() && *back == *t);
    // Equal values must also give equal text. The comparison is with the first encoding, not the
    // input, which may be spelled differently.
    PT_FUZZ_CHECK(back->encode().value() == *text);
}

// The position here is the tag the seeds carry: 0 for Ticket, 1 for ServerTicket.
const std::vector<pt_fuzz::Choice> choices = {{check<Ticket>}, {check<ServerTicket>}};

std::vector<pt_fuzz::Bytes> seeds() {
    pt_proto::sign::Seed seed{};
    seed[0] = 9;
    auto key = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    Ticket t;
    t.room.bytes.fill(0x11);
    t.peer = key;
    t.secret.fill(0xa0);
    t.expires = 1'800'000'000;
    t.hints = {"192.0.2.1:4433", "https://relay.example.org/"};
    ServerTicket s{.server = key, .hints = {"198.51.100.7:7000", "[2001:db8::1]:7000"}};
    std::string code = *t.encode();
    // The second seed respells the first: leading space, capital prefix, and a line break after
    // character 24 (4 of prefix, 20 more).
    return {
        pt_fuzz::tagged(0, pt_fuzz::to_bytes(code)),
        pt_fuzz::tagged(0,
                        pt_fuzz::to_bytes(" PT1:" + code.substr(4, 20) + "\n" + code.substr(24))),
        pt_fuzz::tagged(1, pt_fuzz::to_bytes(*s.encode())),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "code",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 64 << 10,
    .max_len = 4200,
    .tokens = {"pt1:", "pts1:", " ", "\n", "\u00a0", "\u3000", "\u0131", "\u017f", "\u212a"},
};

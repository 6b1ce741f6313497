/*
 * Checks how Shared answers request frames, with no network involved: size bounds, token buckets,
 * refused records, the reply to each request kind and the limit on refusal log lines. Most tests
 * go through Rig, which encodes a request, passes it to answer_frame and decodes the reply. Both
 * clocks read fields of Rig, so a test refills a bucket or lets a record expire by changing a
 * number. Steps within a test depend on their order, because tokens, stored records and captured
 * log lines carry over from one to the next.
 */
#include "server.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "records.hpp"

namespace pt_server::server {
namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;
using pt_proto::Bytes;
using pt_proto::WireFrame;

// The clock and change callbacks capture this, so a Rig must stay where it was built; after a move
// they would still point at the old object.
struct Rig {
    Instant mono = Instant(1000s);
    std::uint64_t wall = kNow;
    // Counts calls of the on_changed callback, which shows whether a request really altered the
    // store.
    int changes = 0;
    // Declared last so that it is destroyed first, while the fields its callbacks use still exist.
    std::unique_ptr<Shared> shared;

    // Empties the log capture, so lines left by an earlier test or Rig are not counted.
    explicit Rig(std::optional<std::string> relay_url = std::nullopt) {
        LogCapture::get().take();
        ServerConfig cfg;
        Clocks clocks{[this] { return mono; }, [this] { return wall; }};
        shared = std::make_unique<Shared>(cfg, store::DirStore(50'000, 1000), relay_url, nullptr,
                                          clocks);
        shared->set_on_changed([this] { ++changes; });
    }

    // Takes a raw frame so that tests can send wrong kinds and damaged bodies. Even those must
    // yield one complete reply frame of kind 257.
    DirReply ask_frame(const WireFrame& f) {
        auto bytes = shared->answer_frame(f);
        EXPECT_TRUE(bytes);
        pt_proto::wire::Decoded d = pt_proto::wire::decode(*bytes).value().value();
        EXPECT_EQ(d.frame.kind, 257);
        EXPECT_EQ(d.used, bytes->size());
        return pt_proto::dir::decode_reply(d.frame.body, kMaxReplyBody).value();
    }
    DirReply ask(const DirRequest& req) {
        return ask_frame(WireFrame{256, 0, pt_proto::dir::encode(req, kMaxRequestBody).value()});
    }
    DirReply put(const pt_proto::dir::Signed& s) { return ask(DirRequest{DirRequest::Put{s}}); }
};

DirReply err(DirError e) {
    return DirReply{DirReply::Err{e}};
}

TEST(RequestFrame, HeaderBounds) {
    struct Case {
        std::uint32_t len;
        bool ok;
    };
    // A size of 4 is a frame with an empty body, so the upper bound of 16388 leaves 16384 bytes
    // for the body. Both bounds are tested together with the value just outside.
    for (Case c : {Case{0, false}, Case{3, false}, Case{4, true}, Case{16388, true},
                   Case{16389, false}, Case{0xFFFFFFFF, false}}) {
        // The size travels with its high byte first: 16389 becomes 0, 0, 0x40, 0x05.
        const std::uint8_t h[4] = {std::uint8_t(c.len >> 24), std::uint8_t(c.len >> 16),
                                   std::uint8_t(c.len >> 8), std::uint8_t(c.len)};
        auto r = check_request_header(std::span<const std::uint8_t, 4>(h, 4));
        EXPECT_EQ(r.has_value(), c.ok) << c.len;
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "request frame size out of bounds");
        }
    }
    // An empty body is a frame, answered Invalid.
    auto f = decode_request_frame(Bytes{0, 0, 0, 4, 1, 0, 0, 0}).value();
    // The bytes 1, 0 after the size are the kind, high byte first: 1 * 256 + 0.
    EXPECT_EQ(f.kind, 256);
    Rig rig;
    EXPECT_EQ(rig.ask_frame(f), err(DirError::Invalid));
    // The header announces 5 bytes but only 4 follow.
    EXPECT_EQ(decode_request_frame(Bytes{0, 0, 0, 5, 1, 0, 0, 0}).error().message(),
              "malformed frame");
}

TEST(RequestHandling, KindAndTrailingBytesAreInvalid) {
    Rig rig;
    auto body = pt_proto::dir::encode(DirRequest{DirRequest::Info{}}, 100).value();
    // The body is a valid request, so only the kind, which belongs to replies, can be the reason
    // for the refusal.
    EXPECT_EQ(rig.ask_frame(WireFrame{257, 0, body}), err(DirError::Invalid));
    // One byte after a complete request is enough to refuse it: the decoder has to use up the
    // whole body.
    body.push_back(0);
    EXPECT_EQ(rig.ask_frame(WireFrame{256, 0, body}), err(DirError::Invalid));
}

TEST(RequestHandling, RequestBucket) {
    Rig rig;
    const DirRequest info{DirRequest::Info{}};
    // Frames of the wrong kind cost a token too.
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(rig.shared->take_req_token()) << i;
    // The clock has not moved during the loop, so the 4000 tokens are gone and none has come back.
    EXPECT_EQ(rig.ask(info), err(DirError::RateLimited));
    // Tokens return at 2000 a second: 1 ms gives two, which pays for two requests and leaves the
    // third refused.
    rig.mono += 1ms;
    EXPECT_TRUE(std::holds_alternative<DirReply::Info>(rig.ask(info).value));
    EXPECT_TRUE(std::holds_alternative<DirReply::Info>(rig.ask(info).value));
    EXPECT_EQ(rig.ask(info), err(DirError::RateLimited));
    // 2 s bring back 4000 tokens, a full bucket again, and the one after them is refused.
    rig.mono += 2s;
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(rig.shared->take_req_token()) << i;
    EXPECT_FALSE(rig.shared->take_req_token());
    // Requests refused by this bucket leave no log line.
    EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST(RequestHandling, PublishBucketAndAudit) {
    Rig rig;
    auto a = key_of(1), b = key_of(2);
    std::vector<pt_proto::dir::Signed> recs;
    // The bucket for publishing holds 100 tokens. The two extra records are kept for the steps
    // after it has run dry.
    for (int i = 0; i < 102; ++i)
        recs.push_back(signed_record(a, {.name = "room" + std::to_string(i)}));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(rig.put(recs[i]), DirReply{DirReply::Stored{kNow + 3600}}) << i;
    EXPECT_EQ(rig.changes, 100);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"\"audit\"", "\"record\"", "\"outcome\":\"stored\""}), 100u);

    // Token 101 does not exist, and unlike other refusals this one is not logged.
    EXPECT_EQ(rig.put(recs[100]), err(DirError::RateLimited));
    EXPECT_TRUE(LogCapture::get().take().empty());
    // A refusal by the pre-check spends no token, and is logged.
    EXPECT_EQ(rig.put(signed_record(b, {.name = "room1"})), err(DirError::NameTaken));
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"record refused", "\"outcome\":\"NameTaken\""}), 1u);
    // Releasing a name nobody holds needs no token and leaves no line.
    EXPECT_EQ(rig.put(signed_record(b, {.name = "nobody", .expires = kNow})),
              DirReply{DirReply::Released{}});
    EXPECT_TRUE(LogCapture::get().take().empty());

    rig.mono += 50ms;  // one token back
    EXPECT_EQ(rig.put(recs[100]), DirReply{DirReply::Stored{kNow + 3600}});
    // The single returned token went to the record before, so this one is refused again.
    EXPECT_EQ(rig.put(recs[101]), err(DirError::RateLimited));
    rig.mono += 50ms;
    // An expiry equal to the current wall time makes this a release. The name is held by the same
    // key, so it is audited and counts as a change, unlike the release of "nobody".
    EXPECT_EQ(rig.put(signed_record(a, {.name = "room5", .seq = 2, .expires = kNow})),
              DirReply{DirReply::Released{}});
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"\"record\"", "\"outcome\":\"released\""}), 1u);
    // The 100 first records, the one stored after the refill and the release; refusals and the
    // empty release add nothing.
    EXPECT_EQ(rig.changes, 102);
}

TEST(RequestHandling, RecordsThatDoNotOpen) {
    Rig rig;
    auto a = key_of(1);
    EXPECT_EQ(rig.put(signed_record(a, {.issued = kNow - 9000, .expires = kNow - 601})),
              err(DirError::Expired));
    auto bad = signed_record(a, {});
    // Flipping one bit after signing leaves the record's contents intact but makes the signature
    // wrong.
    bad.sig[0] ^= 1;
    EXPECT_EQ(rig.put(bad), err(DirError::Invalid));
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"record refused", "\"outcome\":\"Expired\""}), 1u);
    EXPECT_EQ(count_lines(lines, {"record refused", "\"outcome\":\"Invalid\""}), 1u);
    EXPECT_EQ(rig.changes, 0);
}

TEST(RequestHandling, InfoResolveListRelay) {
    Rig rig;
    auto info = rig.ask(DirRequest{DirRequest::Info{}});
    EXPECT_EQ(info, (DirReply{DirReply::Info{.version = 1, .now_unix = kNow, .records = 0}}));

    auto a = key_of(1);
    // The name is stored in mixed case and looked up in lower case below; the reply carries the
    // signed record unchanged.
    auto s = signed_record(a, {.name = "Short-Lived", .expires = kNow + 10});
    ASSERT_EQ(rig.put(s), DirReply{DirReply::Stored{kNow + 10}});
    // An unlisted record is stored and counted, but must not appear in the List reply below.
    ASSERT_EQ(rig.put(signed_record(a, {.name = "keeper", .listed = false})),
              DirReply{DirReply::Stored{kNow + 3600}});
    EXPECT_EQ(rig.ask(DirRequest{DirRequest::Resolve{"short-lived"}}),
              DirReply{DirReply::Record{s}});
    auto page = rig.ask(DirRequest{DirRequest::List{"", ""}});
    EXPECT_EQ(page, (DirReply{DirReply::Page{{s}, std::nullopt}}));

    // One second past the expiry of the first record. No housekeeping runs here, so the Info
    // request itself has to purge, leaving only "keeper".
    rig.wall = kNow + 11;
    info = rig.ask(DirRequest{DirRequest::Info{}});
    EXPECT_EQ(std::get<DirReply::Info>(info.value).records, 1u);
    EXPECT_EQ(rig.shared->store().live_size(), 1u);  // purged before counting
    EXPECT_EQ(rig.ask(DirRequest{DirRequest::Resolve{"short-lived"}}), err(DirError::NotFound));
    // A name with a space is refused as malformed, not reported as missing.
    EXPECT_EQ(rig.ask(DirRequest{DirRequest::Resolve{"a b"}}), err(DirError::Invalid));

    struct Case {
        std::size_t search, after;
        bool ok;
    };
    // The longest accepted search text is 128 bytes and the longest accepted position 256; one
    // more byte in either is refused.
    for (Case c :
         {Case{128, 0, true}, Case{129, 0, false}, Case{0, 256, true}, Case{0, 257, false}}) {
        auto r = rig.ask(
            DirRequest{DirRequest::List{std::string(c.search, 'x'), std::string(c.after, 'x')}});
        EXPECT_EQ(std::holds_alternative<DirReply::Page>(r.value), c.ok)
            << c.search << "/" << c.after;
    }

    EXPECT_EQ(rig.ask(DirRequest{DirRequest::Relay{}}), DirReply{DirReply::Relay{}});
    Rig with_relay("https://relay.example.net");
    EXPECT_EQ(with_relay.ask(DirRequest{DirRequest::Relay{}}),
              DirReply{DirReply::Relay{"https://relay.example.net"}});
}

TEST(RequestHandling, RefusalLinesPerWindow) {
    Rig rig;
    auto a = key_of(1);
    auto bad = signed_record(a, {});
    bad.sig[0] ^= 1;
    // The refusals fall between 1000.1 s and 1002.5 s, all within one 10 s window: 10 are logged
    // and the other 15 only counted.
    for (int i = 0; i < 25; ++i) {
        rig.mono += 100ms;
        EXPECT_EQ(rig.put(bad), err(DirError::Invalid));
    }
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"record refused"}), 10u);
    EXPECT_EQ(count_lines(lines, {"suppressed"}), 0u);
    // Exactly 10 s after the Rig was built. Counted from the first refusal at 1000.1 s, the window
    // would still be open.
    rig.mono = Instant(1010s);
    EXPECT_EQ(rig.put(bad), err(DirError::Invalid));
    lines = LogCapture::get().take();
    // The count of the old window is written only when a refusal opens the next one, and it comes
    // before that refusal's own line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("additional refused records suppressed in the last 10 s"),
              std::string::npos);
    EXPECT_NE(lines[0].find("\"suppressed\":15"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("record refused"), std::string::npos);
}

TEST(RefusalWindow, WholeSecondsAndSaturation) {
    // Starts with all 10 lines used and the suppressed count one below its maximum.
    RefusalWindow w{Instant(0s), 10, UINT32_MAX - 1};
    EXPECT_FALSE(w.note(Instant(9999ms)).write);
    EXPECT_EQ(w.suppressed, UINT32_MAX);
    // Another refusal must leave the count at its maximum; wrapping round would report 0.
    w.note(Instant(9999ms));
    EXPECT_EQ(w.suppressed, UINT32_MAX);
    // At 10 s a new window opens: the old count is handed out in report, and this refusal is the
    // first one logged in it.
    auto d = w.note(Instant(10s));
    EXPECT_TRUE(d.write);
    EXPECT_EQ(d.report, UINT32_MAX);
    EXPECT_EQ(w.logged, 1u);
}

}  // namespace
}  // namespace pt_server::server

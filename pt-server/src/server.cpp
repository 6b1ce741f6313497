/*
 * Turns one request frame into one reply frame, with no network use of its own. After the header
 * check and frame decode, answer_frame spends a request token, decodes the body, has handle pick
 * the answer and encodes it; publications go on through publish. The store, the two token buckets
 * and the refusal window each have their own mutex. Refusals travel as ordinary replies, so error
 * results are left for frames that cannot be decoded or encoded.
 */
#include "server.hpp"

#include <algorithm>

#include "log.hpp"

namespace pt_server::server {

namespace {

using pt_proto::ProtoError;

DirReply refusal(DirError e) {
    return DirReply{DirReply::Err{e}};
}

}  // namespace

std::uint64_t now_unix() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Refills lazily from the time passed, so no timer runs. With rate 20 and burst 100, a bucket
// holding 0.5 that is asked again 50 ms later has 1.5, grants the request and keeps 0.5.
bool TokenBucket::try_take(Instant now) {
    double elapsed = 0;
    // Callers read the clock before they take the lock, so `now` may be older than `last`; that
    // counts as no time passed.
    if (now > last)
        elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    const double t = std::min(tokens + elapsed * rate, burst);
    if (t >= 1) {
        tokens = t - 1;
        return true;
    }
    // The refill is kept on a refusal too: `last` has already moved, so dropping it would starve a
    // bucket that is asked often.
    tokens = t;
    return false;
}

// The window rolls over only when a refusal arrives, so a summary waits for the first refusal
// after the 10 s. Of 13 refusals in one window, 10 are written and 3 counted; the next one, at 12
// s, reports the 3 and is written itself.
RefusalWindow::Decision RefusalWindow::note(Instant now) {
    Decision d;
    const auto elapsed = now > start ? now - start : Instant::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kRefusalWindow) {
        d.report = suppressed;
        start = now;
        // The refusal that opens a window is already its first line.
        logged = 1;
        suppressed = 0;
        d.write = true;
    } else if (logged < kRefusalLinesPerWindow) {
        ++logged;
        d.write = true;
    } else if (suppressed < UINT32_MAX) {
        // Stops at the maximum, because a wrap to 0 would read as nothing to report.
        ++suppressed;
    }
    return d;
}

Shared::Shared(const ServerConfig& cfg, store::DirStore store, std::optional<std::string> relay_url,
               std::shared_ptr<relay::RelayPolicy> relay_policy, Clocks clocks)
    : clocks_(std::move(clocks)),
      relay_url_(std::move(relay_url)),
      relay_policy_(std::move(relay_policy)),
      store_(std::move(store)) {
    // Read through the member, since the parameter `clocks` has been moved from by now.
    const Instant t = clocks_.mono();
    request_bucket_ = TokenBucket::full(cfg.request_rate, cfg.request_burst, t);
    publish_bucket_ = TokenBucket::full(cfg.publish_rate, cfg.publish_burst, t);
    refusal_log_.start = t;
}

bool Shared::take_req_token() {
    const Instant t = clocks_.mono();
    std::lock_guard lk(request_mu_);
    return request_bucket_.try_take(t);
}

// Decides under the lock but writes after releasing it, so slow logging does not hold up the
// window. publish may call this with the store lock held, so it must not take that lock itself.
void Shared::log_refused(DirError code) {
    const Instant t = clocks_.mono();
    RefusalWindow::Decision d;
    {
        std::lock_guard lk(refusal_mu_);
        d = refusal_log_.note(t);
    }
    if (d.report != 0)
        PT_INFO("audit", "additional refused records suppressed in the last 10 s",
                {"suppressed", d.report});
    if (d.write)
        PT_INFO("audit", "record refused", {"outcome", store::error_name(code)});
}

// Must be entered without the store lock: the branches and publish take it themselves, and the
// mutex is not recursive.
DirReply Shared::handle(const DirRequest& req, std::uint64_t now) {
    return std::visit(
        [&](const auto& r) -> DirReply {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, DirRequest::Info>) {
                std::uint64_t n;
                {
                    std::lock_guard lk(store_mu_);
                    // Purging and counting share one lock, so no publication can slip in between
                    // them.
                    store_.purge_expired_live(now);
                    n = store_.live_size();
                }
                return DirReply{DirReply::Info{
                    .version = 1,
                    .now_unix = now,
                    .records = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)),
                }};
            } else if constexpr (std::is_same_v<T, DirRequest::Put>) {
                return publish(r.record, now);
            } else if constexpr (std::is_same_v<T, DirRequest::Resolve>) {
                std::lock_guard lk(store_mu_);
                auto s = store_.resolve(r.name, now);
                if (!s)
                    return refusal(s.error());
                return DirReply{DirReply::Record{std::move(*s)}};
            } else if constexpr (std::is_same_v<T, DirRequest::List>) {
                // Checked before locking, so an oversized query costs the store nothing.
                if (r.search.size() > pt_proto::dir::kMaxListSearchBytes ||
                    r.after.size() > pt_proto::dir::kMaxListAfterBytes)
                    return refusal(DirError::Invalid);
                store::Page p;
                {
                    std::lock_guard lk(store_mu_);
                    p = store_.list(r.search, r.after, now);
                }
                return DirReply{DirReply::Page{std::move(p.entries), std::move(p.next)}};
            } else {
                // Takes every request type not named above, so a new one needs its own branch or
                // it gets the relay answer. The URL is set only at construction and needs no lock.
                return DirReply{DirReply::Relay{relay_url_}};
            }
        },
        req.value);
}

// No lock spans the whole publication: the record is opened unlocked, pre-checked, charged a token
// and then stored. The same `now` goes to each check, so they all judge expiry by the same second.
DirReply Shared::publish(const pt_proto::dir::Signed& record, std::uint64_t now) {
    auto rec = pt_proto::dir::open_record(record, now);
    if (!rec) {
        const ProtoError& e = rec.error();
        // Expiry is recognised by the exact text of the phrase; rewording it where it is produced
        // would turn these replies into Invalid.
        const DirError code =
            e.kind() == ProtoError::Kind::Invalid && e.phrase() == "record has expired"
                ? DirError::Expired
                : DirError::Invalid;
        log_refused(code);
        return refusal(code);
    }
    {
        std::lock_guard lk(store_mu_);
        auto check = store_.precheck_put(*rec, now);
        if (!check) {
            // Still under the store lock: the one allowed nesting.
            log_refused(check.error());
            return refusal(check.error());
        }
        // Nothing changes in this case, so it spends no token and wakes nobody.
        if (*check == store::PutCheck::NothingToRelease)
            return DirReply{DirReply::Released{}};
    }
    // Only publications that passed the cheap checks spend a token.
    {
        const Instant t = clocks_.mono();
        std::lock_guard lk(publish_mu_);
        if (!publish_bucket_.try_take(t))
            return refusal(DirError::RateLimited);
    }
    // The store checks everything again: another request may have changed
    // it since the pre-check.
    auto out = [&] {
        // The lambda ends the lock's scope before the logging and the wake-up below. `rec` is
        // moved from here and must not be used afterwards.
        std::lock_guard lk(store_mu_);
        return store_.put_verified_inner(record, std::move(*rec), now, false);
    }();
    if (!out) {
        log_refused(out.error());
        return refusal(out.error());
    }
    // Reached for stored and released records alike, and only after the store lock is free.
    changed.notify_one();
    if (on_changed_)
        on_changed_();
    if (out->kind == store::PutOutcome::Kind::Stored) {
        PT_INFO("audit", "record", {"outcome", "stored"});
        return DirReply{DirReply::Stored{out->until}};
    }
    PT_INFO("audit", "record", {"outcome", "released"});
    return DirReply{DirReply::Released{}};
}

pt_base::Result<pt_proto::Bytes> Shared::answer_frame(const pt_proto::WireFrame& frame) {
    DirReply reply;
    // The token is spent before the kind and body are looked at, so malformed requests count
    // against the rate too.
    if (!take_req_token()) {
        reply = refusal(DirError::RateLimited);
    } else if (frame.kind != static_cast<std::uint16_t>(pt_proto::FrameKind::DirRequest)) {
        reply = refusal(DirError::Invalid);
    } else if (auto req = pt_proto::dir::decode_request(frame.body, kMaxRequestBody); !req) {
        reply = refusal(DirError::Invalid);
    } else {
        reply = handle(*req, clocks_.wall());
    }
    auto body = pt_proto::dir::encode(reply, kMaxReplyBody);
    if (!body) {
        // A reply that cannot be encoded within kMaxReplyBody is replaced by a Busy refusal, so
        // the client still gets an answer.
        body = pt_proto::dir::encode(refusal(DirError::Busy), kMaxReplyBody);
        if (!body)
            return std::unexpected(body.error().to_error());
    }
    pt_proto::WireFrame out{static_cast<std::uint16_t>(pt_proto::FrameKind::DirReply), 0,
                            std::move(*body)};
    return pt_proto::to_result(pt_proto::wire::encode(out));
}

pt_base::Result<std::uint32_t> check_request_header(std::span<const std::uint8_t, 4> h) {
    // Each byte is widened before its shift, as a top byte of 128 or more would overflow a signed
    // int. Bytes 0, 0, 64, 4 give 16388, the largest length accepted; a length of 3 wraps to
    // 4294967295 below and is refused.
    const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                              (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
    // len - 4 as an unsigned number: below 4 wraps far above the cap.
    if (len - 4 > kMaxRequestBody)
        return pt_base::fail("request frame size out of bounds");
    return len;
}

pt_base::Result<pt_proto::WireFrame> decode_request_frame(pt_proto::ByteView buf) {
    auto d = pt_proto::wire::decode(buf);
    if (!d)
        return std::unexpected(d.error().to_error());
    // An empty result and bytes left over after the frame are treated alike, so the buffer must
    // hold exactly one frame.
    if (!*d || (*d)->used != buf.size())
        return pt_base::fail("malformed frame");
    return std::move((*d)->frame);
}

}  // namespace pt_server::server

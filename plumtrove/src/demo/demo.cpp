/*
 * Holds the simulated node's common ground: identities derived from person numbers, settings with
 * their fallbacks, command dispatch, and the helpers that change shared state and report it. A
 * command enters through Demo::command, is visited into the matching handle overload, and its
 * results leave as events through emit. Rooms, transfers and the queue live in the Demo object,
 * and clients learn of changes only from those events, so a change to the state needs an event to
 * go with it.
 */
#include "demo/demo.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <utility>

#include "clock.hpp"
#include "ids.hpp"
#include "node/program.hpp"

namespace plumtrove::demo {

api::PeerKey key(std::uint8_t person) {
    // libsodium keeps its own once-only flag; later calls return at once.
    if (sodium_init() < 0)
        std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The seed is nothing but the person number repeated, so the same number gives the same key
    // pair on every run.
    std::fill(std::begin(seed), std::end(seed), person);
    crypto_sign_seed_keypair(pk, sk, seed);
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(seed, sizeof seed);
    api::PeerKey k;
    std::copy(std::begin(pk), std::end(pk), k.bytes.begin());
    return k;
}

// Tag and colour are computed from the key, not from the nick, so a person looks the same in every
// room and two people with the same nick stay distinguishable. The colour is one of 12 slots.
api::PeerInfo peer(std::uint8_t person, std::string_view nick, bool verified, bool online,
                   std::uint8_t path, bool owner, bool me) {
    const api::PeerKey id = key(person);
    return api::PeerInfo{
        .id = id,
        .nick = std::string(nick),
        .tag = pt_proto::ids::peer_tag(id),
        .color = pt_proto::ids::nick_color_slot(id, 12),
        .verified = verified,
        .online = online,
        .owner = owner,
        .admin = false,
        .me = me,
        .path = path,
    };
}

std::uint64_t now_ms(const pt_log::Clock& wall) {
    const auto since = wall.now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count cast to unsigned would become a huge time, so -5 ms becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Settings Settings::from_environment(const pt_node::Env& env) {
    Settings s;
    s.wall = pt_log::system_clock();
    // The Windows name first, as on every other system the client runs on.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        // The first variable that is set wins; with neither set, home stays without a value.
        if (auto v = env.get(name)) {
            s.home = std::filesystem::path(*v);
            break;
        }
    }
    // The error_code overload does not throw; on failure it returns an empty path, which the Demo
    // constructor replaces.
    std::error_code ec;
    s.temp_dir = std::filesystem::temp_directory_path(ec);
    return s;
}

Demo::Demo(api::EventTx events, Settings settings)
    : dir_(default_dir_state()), events_(std::move(events)), settings_(std::move(settings)) {
    // now_ms dereferences the wall clock without a check, so it must be filled in here.
    if (!settings_.wall)
        settings_.wall = pt_log::system_clock();
    if (settings_.temp_dir.empty()) {
        std::error_code ec;
        settings_.temp_dir = std::filesystem::temp_directory_path(ec);
        // TMPDIR names no folder: the usual place rather than the working folder.
        if (settings_.temp_dir.empty())
            settings_.temp_dir = "/tmp";
    }
}

Demo::~Demo() {
    // After a Shutdown command this is the second call to remove, so remove must tolerate being
    // repeated.
    ex_.log.remove();
}

bool Demo::command(api::Command c) {
    // Noted before the visit, because the handler receives the alternative as an rvalue and may
    // empty it.
    const bool shutdown = c.is<api::Command::Shutdown>();
    std::visit([this](auto& v) { handle(std::move(v)); }, c.value);
    return shutdown;
}

void Demo::emit(api::Event e) {
    // A client that dropped its receiver gets nothing; the demo goes on.
    (void)events_.send(std::move(e));
}

void Demo::sys(std::optional<api::RoomId> room, std::uint8_t level, std::string text) {
    emit(api::Event::Notice{.text = std::move(text), .level = level, .room = room});
}

void Demo::chat(const api::RoomId& room, std::uint8_t person, std::string_view nick,
                std::string_view text, api::ChatKind kind) {
    const api::PeerKey from = key(person);
    emit(api::Event::Chat{
        .room = room,
        .from = from,
        .nick = std::string(nick),
        .tag = pt_proto::ids::peer_tag(from),
        .text = std::string(text),
        .kind = kind,
        .time_ms = now_ms(),
    });
}

api::PeerKey Demo::me() const {
    return key(person::sam);
}

// A person who is in several rooms has one row in each; the copy returned carries the flags of the
// first room only.
std::optional<api::PeerInfo> Demo::member(const api::PeerKey& k) const {
    for (const auto& r : rooms_) {
        for (const auto& m : r.members) {
            if (m.id == k)
                return m;
        }
    }
    return std::nullopt;
}

std::uint64_t Demo::now_ms() const {
    return demo::now_ms(*settings_.wall);
}

api::ShareInfo Demo::share_info(const api::ShareId& id, std::uint8_t room_byte, std::uint8_t person,
                                std::string_view from_nick, std::string_view name,
                                const std::vector<api::ManifestRow>& rows) const {
    // The totals come from the rows, so rows of 100 and 250 bytes give a size of 350 and a count
    // of 2.
    std::uint64_t total = 0;
    for (const auto& r : rows)
        total += r.size;
    return api::ShareInfo{
        .id = id,
        .room = room_id(room_byte),
        .from = key(person),
        .from_nick = std::string(from_nick),
        .name = std::string(name),
        .total_size = total,
        .count = static_cast<std::uint32_t>(rows.size()),
        .mine = false,
    };
}

// The pointer goes into rooms_ and is valid only until that vector grows or shrinks. Null means
// that no such room is in the list.
api::RoomInfo* Demo::room(const api::RoomId& id) {
    for (auto& r : rooms_) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

void Demo::room_updated(const api::RoomInfo& r) {
    emit(api::Event::RoomUpdated{.info = r});
}

// An unknown id changes nothing and sends no event. The rate drops to 0 with each change of state,
// so an old speed is not shown beside the new state.
void Demo::set_transfer_state(std::uint64_t id, api::TransferState s) {
    for (auto& t : transfers_) {
        if (t.id == id) {
            t.state = std::move(s);
            t.rate = 0;
            emit(api::Event::Transfer{.info = t});
            return;
        }
    }
}

void set_queue_state(api::QueueEntry& e, api::QueueState s) {
    // The state has to be stored first, since the path kind is chosen from it. An Active entry
    // from carol is relayed, an Active one from anybody else is direct.
    e.state = std::move(s);
    if (!e.state.is<api::QueueState::Active>())
        e.path_kind = api::kPathNone;
    else
        e.path_kind = e.from == key(person::carol) ? api::kPathRelay : api::kPathDirect;
}

// Only unfinished entries are counted. Active, Done, Active get positions 0, 0 and 1, so position
// 0 alone does not show that an entry is first in line; its state is needed too.
void Demo::renumber_queue() {
    std::uint64_t next = 0;
    for (auto& e : sh_.queue) {
        if (e.state.is<api::QueueState::Done>() || e.state.is<api::QueueState::Cancelled>())
            e.position = 0;
        else
            e.position = next++;
    }
}

void Demo::emit_queue() {
    emit(api::Event::Queue{.entries = sh_.queue});
}

// ---- limits, snapshot and shutdown ----

void Demo::handle(api::Command::SetLimits c) {
    sh_.up_limit = c.up_bps;
    sh_.down_limit = c.down_bps;
    emit(api::Event::Limits{.up_bps = c.up_bps, .down_bps = c.down_bps});
}

void Demo::handle(api::Command::Snapshot) {
    // Only what the demo's settings change; the rest never changes here.
    emit_blocklist();
    emit_relays();
    emit(api::Event::RelayOnly{.saved = relay_.only_saved, .active = relay_.only_active});
    // Sent as RoomJoined with the full record, in list order.
    for (const auto& r : rooms_)
        emit(api::Event::RoomJoined{.info = r});
}

void Demo::handle(api::Command::Shutdown) {
    // The client exits as soon as it reads Stopped, so the folder must be
    // gone before that, not when this record is dropped afterwards.
    ex_.log.remove();
    // Must stay the last event of this handler, as the client stops reading here.
    emit(api::Event::Stopped{});
}

}  // namespace plumtrove::demo

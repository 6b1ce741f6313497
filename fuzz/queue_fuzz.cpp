// The download queue's document (queue.v2.json), which a damaged disk or a
// hand edit can leave in any shape: a document that reads writes back to
// bytes that read to the same queue, and writing is stable.
#include "fuzz.hpp"
#include "transfer/queue/queue.hpp"

namespace {

namespace q = pt_node::transfer::queue;

q::QItem item(std::uint64_t id, q::QS state) {
    q::QItem i;
    i.id = id;
    i.share.fill(static_cast<std::uint8_t>(id));
    i.index = static_cast<std::uint32_t>(id * 3);
    i.room.bytes.fill(9);
    i.from.fill(200);
    i.raw.fill(7);
    i.share_name = "Photos \"2024\"";
    i.src_path = {"Trip", "day 1", "IMG_0001.jpg"};
    i.dest = {"Photos", "Trip", "day 1", "IMG_0001.jpg"};
    i.size = 4'000'000'000ull;
    i.root.fill(0xee);
    i.state = std::move(state);
    return i;
}

std::vector<pt_fuzz::Bytes> seeds() {
    q::Queue full;
    full.next_id = 8;
    full.items = {item(1, q::QS::Waiting{}),
                  item(2, q::QS::Active{}),
                  item(3, q::QS::WaitingPeer{}),
                  item(4, q::QS::Paused{}),
                  item(5, q::QS::Done{"/dl/a\tb.jpg"}),
                  item(6, q::QS::Failed{"no\nway"}),
                  item(7, q::QS::Cancelled{})};
    return {
        pt_fuzz::to_bytes(q::write_document(q::Queue{{}, 1})),
        pt_fuzz::to_bytes(q::write_document(full)),
        pt_fuzz::to_bytes(q::write_document(q::Queue{{item(1, q::QS::Paused{})}, 2})),
        pt_fuzz::to_bytes(R"([[[1,[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],0,)"
                          R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                          R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                          R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"s",["a"],["s","a"],1,)"
                          R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                          R"({"Waiting":null}]],2])"),
    };
}

void run(pt_fuzz::ByteView in) {
    auto first = q::read_document(pt_fuzz::text_of(in));
    if (!first)
        return;
    const std::string doc = q::write_document(*first);
    auto again = q::read_document(doc);
    PT_FUZZ_CHECK(again.has_value());
    PT_FUZZ_CHECK(*again == *first);
    PT_FUZZ_CHECK(q::write_document(*again) == doc);
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "queue",
    .seeds = seeds,
    .run = run,
    // The item list is sized from the document before its items are read:
    // at most one item per three bytes of a 64 KiB input.
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .tokens = {"\"items\"",
               "\"next_id\"",
               "\"state\"",
               "\"raw\"",
               "\"Done\"",
               "\"Failed\"",
               "\"Waiting\"",
               "\"WaitingPeer\"",
               "{\"Waiting\":null}",
               "\"Active\"",
               "\"Paused\"",
               "\"Cancelled\"",
               "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
               "\\u0000",
               "\\ud800",
               "-1",
               "1.5",
               "18446744073709551616",
               "4294967296",
               "null",
               "[]",
               "{}"},
};

/*
 * Checks how the download queue is written as JSON text, read back and prepared for a new start.
 * One sample item exists twice, as a value and as the text expected for it, and the tests play the
 * two against each other. Writing is compared byte for byte, while reading accepts several looser
 * forms but refuses a damaged document as a whole. Reading keeps the states as saved; turning
 * interrupted ones back to waiting is a separate step, Queue::load, tested last.
 */
#include "transfer/queue/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt_node::transfer::queue {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
    // Consecutive bytes counting up from `first`, the same rule bytes_text follows, so the two
    // agree when given the same length and start.
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i)
        a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

// Only the id and the state vary. Each value here must match what item_text spells out, and the
// byte fields start at different numbers so that two swapped fields would show.
QItem item(std::uint64_t id, QS state) {
    QItem i;
    i.id = id;
    i.share = filled<16>(1);
    i.index = 7;
    i.room.bytes = filled<16>(100);
    i.from = filled<32>(200);
    i.raw = filled<16>(50);
    i.share_name = "Music";
    i.src_path = {"Album", "01.flac"};
    i.dest = {"Music", "Album", "01.flac"};
    i.size = 123456;
    i.root = filled<32>(0);
    i.state = std::move(state);
    return i;
}

// The JSON form of such a byte field, an array of plain numbers: a length of 3 from 1 gives
// [1,2,3].
std::string bytes_text(std::size_t n, int first) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            s += ',';
        s += std::to_string((first + static_cast<int>(i)) % 256);
    }
    return s + "]";
}

// The same item as the document writes it, with `state` as given.
std::string item_text(std::uint64_t id, const std::string& state) {
    // The key order and the lack of white space matter, since ExactBytes compares whole strings
    // and the reading tests cut and replace pieces of this text.
    return "{\"id\":" + std::to_string(id) + ",\"share\":" + bytes_text(16, 1) +
           ",\"index\":7,\"room\":" + bytes_text(16, 100) + ",\"from\":" + bytes_text(32, 200) +
           ",\"raw\":" + bytes_text(16, 50) +
           ",\"share_name\":\"Music\",\"src_path\":[\"Album\",\"01.flac\"],\"dest\":[\"Music\","
           "\"Album\",\"01.flac\"],\"size\":123456,\"root\":" +
           bytes_text(32, 0) + ",\"state\":" + state + "}";
}

TEST(QueueDocument, ExactBytes) {
    EXPECT_EQ(write_document(Queue{{}, 1}), R"({"items":[],"next_id":1})");

    Queue q;
    q.next_id = 9;
    q.items = {item(1, QS::Waiting{}), item(2, QS::Done{"/dl/Music/Album/01.flac"}),
               item(3, QS::Failed{"the sender said \"no\"\n\ttab\\ \x01 é"}),
               item(4, QS::Cancelled{})};
    // Run-time values are never written.
    q.items[0].xfer = 5;
    q.items[0].done = 77;
    EXPECT_EQ(write_document(q),
              "{\"items\":[" + item_text(1, "\"Waiting\"") + "," +
                  item_text(2, R"({"Done":"/dl/Music/Album/01.flac"})") + "," +
                  item_text(3, R"({"Failed":"the sender said \"no\"\n\ttab\\ \u0001 é"})") + "," +
                  item_text(4, "\"Cancelled\"") + "],\"next_id\":9}");
}

TEST(QueueDocument, EveryStateReadsBack) {
    Queue q;
    q.next_id = 42;
    // Active and WaitingPeer must survive the round trip too, because reading alone does not reset
    // them.
    const std::vector<QS> states = {QS::Waiting{},     QS::Active{},    QS::WaitingPeer{},
                                    QS::Paused{},      QS::Cancelled{}, QS::Done{"/x/y z"},
                                    QS::Failed{"gone"}};
    // The ids run from 1 to 7, below the next id of 42, as the reader demands.
    for (std::size_t i = 0; i < states.size(); ++i)
        q.items.push_back(item(i + 1, states[i]));
    q.items[2].src_path.clear();  // an empty list stays one
    auto back = read_document(write_document(q));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, q);
}

// A saved path may be any bytes on Linux: written readable, and the queue
// keeps saving.
TEST(QueueDocument, NonUtf8DonePathIsWrittenWithReplacement) {
    // The byte E9 followed by a dot is not valid UTF-8, so it is written as the replacement
    // character U+FFFD, the bytes EF BF BD. The path read back holds that character; the first
    // byte is not recovered.
    Queue q{{item(1, QS::Done{std::string("/dl/caf\xe9.txt")})}, 2};
    const std::string doc = write_document(q);
    EXPECT_NE(doc.find("\"/dl/caf\xef\xbf\xbd.txt\""), std::string::npos) << doc;
    auto back = read_document(doc);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->items[0].state, QS(QS::Done{"/dl/caf\xef\xbf\xbd.txt"}));
}

TEST(QueueDocument, LooserFormsAreRead) {
    // Its id of 3 fits below the next ids of 4 and 5 used in the cases; an equal id would be
    // refused.
    const std::string full = item_text(3, "\"Paused\"");
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t next_id;
        std::vector<QS> states;
    };
    // The unknown-key case cuts the item's closing brace to append a key of its own. In the array
    // form the twelve values stand in the order item_text writes them, and the queue is the list
    // of items followed by the next id. A next id of 0 passes only because that queue is empty.
    const Case cases[] = {
        {"white space",
         " {\n \"items\" : [ " + full + " ] ,\t\"next_id\" : 4 }\n ",
         4,
         {QS::Paused{}}},
        {"keys in any order", R"({"next_id":4,"items":[]})", 4, {}},
        {"unknown keys skipped",
         R"({"extra":{"a":[1]},"items":[)" + full.substr(0, full.size() - 1) +
             R"(,"comment":"hi"}],"next_id":4})",
         4,
         {QS::Paused{}}},
        {"null payload",
         "{\"items\":[" + item_text(3, R"({"Waiting":null})") + "],\"next_id\":4}",
         4,
         {QS::Waiting{}}},
        {"queue and item as arrays",
         "[[[3," + bytes_text(16, 1) + ",7," + bytes_text(16, 100) + "," + bytes_text(32, 200) +
             "," + bytes_text(16, 50) +
             R"(,"Music",["Album","01.flac"],["Music","Album","01.flac"],123456,)" +
             bytes_text(32, 0) + R"(,{"Done":"/p"}]],5])",
         5,
         {QS::Done{"/p"}}},
        {"next_id 0 read as is", R"({"items":[],"next_id":0})", 0, {}},
    };
    for (const auto& c : cases) {
        auto q = read_document(c.text);
        ASSERT_TRUE(q) << c.name << ": " << q.error().full();
        EXPECT_EQ(q->next_id, c.next_id) << c.name;
        // Asserted before the loop, which indexes the items by the expected count.
        ASSERT_EQ(q->items.size(), c.states.size()) << c.name;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            EXPECT_EQ(q->items[i].state, c.states[i]) << c.name;
            EXPECT_EQ(q->items[i].dest, (std::vector<std::string>{"Music", "Album", "01.flac"}));
            EXPECT_EQ(q->items[i].raw, filled<16>(50)) << c.name;
        }
    }

    // Without "raw": 16 zero bytes.
    std::string no_raw = full;
    // The 7 is the length of the key with its leading comma and colon, so key and value go
    // together and the rest stays valid JSON.
    no_raw.erase(no_raw.find(",\"raw\":"), 7 + bytes_text(16, 50).size());
    auto q = read_document("{\"items\":[" + no_raw + "],\"next_id\":4}");
    ASSERT_TRUE(q) << q.error().full();
    EXPECT_EQ(q->items[0].raw, ShareId{});
    EXPECT_EQ(q->items[0].size, 123456u);
}

TEST(QueueDocument, DamagedDocumentsAreRefusedWhole) {
    const std::string ok = item_text(1, "\"Waiting\"");
    // A good item always stands first, so a refusal shows that one bad item spoils the whole
    // document. With a next id of 3, ids 1 and 2 are allowed and 3 is not.
    auto with = [&](std::string item) {
        return "{\"items\":[" + ok + "," + item + "],\"next_id\":3}";
    };
    // Damages item 2 by changing the first match of `from`. The check makes a case fail if
    // item_text no longer contains the piece, so it cannot pass on a document left whole.
    auto replace = [&](std::string from, std::string to) {
        std::string s = item_text(2, "\"Waiting\"");
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return with(s.replace(at, from.size(), to));
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string no_size = [&] {
        std::string s = item_text(2, "\"Waiting\"");
        // 14 characters cover the comma, the key, the colon and the six digits, leaving an item
        // that is well formed but lacks its size.
        s.erase(s.find(",\"size\":123456"), 14);
        return with(s);
    }();
    // Most cases break a single rule. The byte case swaps the leading 1 for 256 and keeps sixteen
    // entries, so only the range is wrong, and 4294967296 is one more than 32 bits can hold. A
    // bare "Done" or "Failed" lacks its text, while Waiting must not carry any.
    const Case cases[] = {
        {"missing size", no_size},
        {"missing items", R"({"next_id":1})"},
        {"missing next_id", R"({"items":[]})"},
        {"key twice", replace("\"index\":7", "\"index\":7,\"index\":8")},
        {"short share", replace(bytes_text(16, 1), bytes_text(15, 1))},
        {"byte above 255", replace(bytes_text(16, 1), "[256" + bytes_text(16, 1).substr(2))},
        {"negative size", replace("123456", "-1")},
        {"fractional size", replace("123456", "1.5")},
        {"index beyond u32", replace("\"index\":7", "\"index\":4294967296")},
        {"unknown state", with(item_text(2, "\"Running\""))},
        {"bare Done", with(item_text(2, "\"Done\""))},
        {"bare Failed", with(item_text(2, "\"Failed\""))},
        {"Done with a number", with(item_text(2, R"({"Done":5})"))},
        {"Failed with null", with(item_text(2, R"({"Failed":null})"))},
        {"payload on Waiting", with(item_text(2, R"({"Waiting":"x"})"))},
        {"two-key state", with(item_text(2, R"({"Done":"/a","Failed":"b"})"))},
        {"empty state object", with(item_text(2, "{}"))},
        {"item array of eleven", R"({"items":[[1,2,3,4,5,6,7,8,9,10,11]],"next_id":1})"},
        {"queue array of one", R"([[]])"},
        {"text after the document", R"({"items":[],"next_id":1}x)"},
        {"second document", R"({"items":[],"next_id":1}{})"},
        {"not JSON", "Waiting"},
        {"string path component list", replace("[\"Album\",\"01.flac\"]", "\"Album\"")},
        // The next new item would take an id already in use.
        {"two items with one id", with(item_text(1, "\"Paused\""))},
        {"id at next_id", with(item_text(3, "\"Waiting\""))},
        {"id past next_id", "{\"items\":[" + item_text(7, "\"Waiting\"") + "],\"next_id\":2}"},
        {"any id with next_id 0",
         "{\"items\":[" + item_text(1, "\"Waiting\"") + "],\"next_id\":0}"},
    };
    for (const auto& c : cases) {
        auto q = read_document(c.text);
        EXPECT_FALSE(q) << c.name;
        // The check on raw bytes has to refuse the same documents as the full reader, or the two
        // would disagree about which saved queue is usable.
        EXPECT_FALSE(parses_as_queue(
            std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())))
            << c.name;
    }
    // Where and what.
    auto clash = read_document(with(item_text(1, "\"Paused\"")));
    ASSERT_FALSE(clash);
    // The message names the later of the two items by its position counted from zero, so the
    // second item is items[1].
    EXPECT_EQ(clash.error().message(), "items[1].id: 1 is already used by an earlier item");
    auto past = read_document("{\"items\":[" + item_text(7, "\"Waiting\"") + "],\"next_id\":2}");
    ASSERT_FALSE(past);
    // Ids must lie strictly below the next id, which is handed to the next new item; 7 against 2
    // breaks that.
    EXPECT_EQ(past.error().message(), "items[0].id: 7 is not below next_id 2");
}

TEST(QueueLoad, RunningStatesComeBackWaiting) {
    Queue q;
    // Set to 0 on purpose: load has to raise it to 1, while the 17 at the end comes through
    // unchanged.
    q.next_id = 0;
    q.items = {item(1, QS::Active{}),   item(2, QS::WaitingPeer{}), item(3, QS::Paused{}),
               item(4, QS::Done{"/a"}), item(5, QS::Failed{"f"}),   item(6, QS::Cancelled{}),
               item(7, QS::Waiting{})};
    Queue loaded = Queue::load(q);
    EXPECT_EQ(loaded.next_id, 1u);
    // Only the first two differ from what went in: an active item and one waiting for its peer
    // both start again as waiting. Paused and finished items keep their state, including the path
    // or the failure text.
    const std::vector<QS> want = {QS::Waiting{},   QS::Waiting{},   QS::Paused{}, QS::Done{"/a"},
                                  QS::Failed{"f"}, QS::Cancelled{}, QS::Waiting{}};
    ASSERT_EQ(loaded.items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(loaded.items[i].id, i + 1);
        EXPECT_EQ(loaded.items[i].state, want[i]) << i;
    }
    EXPECT_EQ(Queue::load(Queue{{}, 17}).next_id, 17u);
}

}  // namespace
}  // namespace pt_node::transfer::queue

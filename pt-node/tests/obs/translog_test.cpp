/*
 * Covers the history of transfers from a single record to the files on disk. A record becomes one
 * JSON line, append queues it for the current file, and a full file moves through a staging name
 * to number 1 while older files shift up to number 5. Reading runs over all these files: recent
 * gives end records, newest first, and all gives every readable record, oldest first. Both see
 * lines appended just before, whereas tests that look at the current file themselves call flush
 * first. The CSV tests follow the same records out to an export.
 */
#include "obs/translog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "codec.hpp"
#include "dispatch.hpp"
#include "log_fixture.hpp"
#include "peer_key.hpp"

namespace pt_node::obs::translog {
namespace {

namespace fs = std::filesystem;

using pt_test::read_file;
using pt_test::TempDir;
using pt_test::write_file;

// Has the length of a hex key, but parsing takes any text as a peer; the key is checked when a
// record is turned into an entry.
const std::string kPeer(64, 'a');

// Leaves bytes, secs, result, detail and path at their defaults, as nothing is known about the
// outcome when a transfer starts.
Rec start_rec(std::uint64_t run, std::uint64_t id, std::uint64_t ts = 1000) {
    Rec r;
    r.t = "start";
    r.run = run;
    r.id = id;
    r.ts_ms = ts;
    r.dir = "down";
    r.peer = kPeer;
    r.nick = "ann";
    r.name = "song.flac";
    r.size = 4096;
    r.room = "music";
    r.root16 = "0123456789abcdef";
    return r;
}

// With the same run and id this is the partner of start_rec, which is what reconcile_interrupted
// looks for when it decides whether a transfer was finished.
Rec end_rec(std::uint64_t run, std::uint64_t id, std::uint64_t ts = 2000) {
    Rec r = start_rec(run, id, ts);
    r.t = "end";
    r.bytes = 4096;
    r.secs = 2.5f;
    r.result = "done";
    r.path = "/home/ann/Downloads/song.flac";
    return r;
}

TEST(Rec, GoldenLineAndRoundTrip) {
    Rec r = end_rec(7, 3);
    r.nick = "Ann \"the\" \\ one";
    r.detail = "line\nbreak";
    // Comparing the whole text fixes the order of the keys, the escapes and the closing newline,
    // so files already on disk stay readable by the same rules.
    EXPECT_EQ(r.to_line(),
              "{\"t\":\"end\",\"run\":7,\"id\":3,\"ts_ms\":2000,\"dir\":\"down\",\"peer\":\"" +
                  kPeer +
                  "\",\"nick\":\"Ann \\\"the\\\" \\\\ one\",\"name\":\"song.flac\",\"size\":4096,"
                  "\"bytes\":4096,\"secs\":2.5,\"result\":\"done\",\"detail\":\"line\\nbreak\","
                  "\"room\":\"music\",\"path\":\"/home/ann/Downloads/song.flac\","
                  "\"root16\":\"0123456789abcdef\"}\n");
    std::string line = r.to_line();
    // Readers split the file at newlines, so the parser is given the line without one.
    line.pop_back();
    EXPECT_EQ(Rec::parse(line), r);

    Rec s = start_rec(1, 1);
    s.secs = 0.1f;  // needs the shortest float text to come back exact
    s.nick = "Zo\xC3\xAB \xF0\x9F\x8C\xB8";
    line = s.to_line();
    // A missing path is written as null rather than left out, and null reads back as no path.
    EXPECT_NE(line.find("\"path\":null"), std::string::npos);
    EXPECT_NE(line.find("\"secs\":0.1,"), std::string::npos);
    line.pop_back();
    EXPECT_EQ(Rec::parse(line), s);
}

TEST(Rec, ParseRules) {
    // Holds every required key except "t", without braces, so that each case below can add one
    // deviation to a line that is otherwise good.
    const std::string base =
        "\"run\":1,\"id\":2,\"ts_ms\":3,\"dir\":\"up\",\"peer\":\"p\",\"nick\":\"n\","
        "\"name\":\"f\",\"size\":9";
    struct Case {
        std::string name;
        std::string line;
        bool ok;
    };
    // Unknown keys are accepted, which lets a line with added fields still be read, but a key
    // given twice is refused even when it is unknown. Integers must be whole, not negative and
    // below 2^64; 18446744073709551616 is the first value that does not fit. Null is fine for the
    // path and refused for secs and room. After the closing brace only white space may follow.
    const Case cases[] = {
        {"minimal", "{\"t\":\"end\"," + base + "}", true},
        {"trailing white space", "{\"t\":\"end\"," + base + "}  \t", true},
        {"unknown keys, nested", "{\"x\":{\"y\":[1,null]},\"t\":\"end\"," + base + ",\"z\":-1}",
         true},
        {"secs as integer", "{\"t\":\"end\"," + base + ",\"secs\":3}", true},
        {"secs negative", "{\"t\":\"end\"," + base + ",\"secs\":-1.5}", true},
        {"no size",
         "{\"t\":\"end\",\"run\":1,\"id\":2,\"ts_ms\":3,\"dir\":\"up\",\"peer\":\"p\","
         "\"nick\":\"n\",\"name\":\"f\"}",
         false},
        {"no t", "{" + base + "}", false},
        {"repeated key", "{\"t\":\"end\"," + base + ",\"id\":2}", false},
        {"repeated unknown key", "{\"q\":1,\"t\":\"end\"," + base + ",\"q\":1}", false},
        {"negative integer", "{\"t\":\"end\"," + base + ",\"bytes\":-1}", false},
        {"fractional integer", "{\"t\":\"end\"," + base + ",\"bytes\":1.5}", false},
        {"integer as string", "{\"t\":\"end\"," + base + ",\"bytes\":\"1\"}", false},
        {"too large", "{\"t\":\"end\"," + base + ",\"bytes\":18446744073709551616}", false},
        {"null secs", "{\"t\":\"end\"," + base + ",\"secs\":null}", false},
        {"null text", "{\"t\":\"end\"," + base + ",\"room\":null}", false},
        {"path as number", "{\"t\":\"end\"," + base + ",\"path\":1}", false},
        {"garbage after", "{\"t\":\"end\"," + base + "} x", false},
        {"two objects", "{\"t\":\"end\"," + base + "}{}", false},
        {"array", "[1]", false},
        {"torn", "{\"t\":\"end\"," + base.substr(0, 20), false},
        {"not UTF-8", "{\"t\":\"end\"," + base + ",\"room\":\"\xFF\"}", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rec::parse(c.line).has_value(), c.ok);
    }
    // Absent optional keys read as their defaults.
    auto r = Rec::parse("{\"t\":\"end\"," + base + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_EQ(r->secs, 0.0f);
    EXPECT_EQ(r->result, "");
    EXPECT_EQ(r->detail, "");
    EXPECT_EQ(r->room, "");
    EXPECT_EQ(r->path, std::nullopt);
    EXPECT_EQ(r->root16, "");
    EXPECT_EQ(r->size, 9u);
}

TEST(Rec, ToEntry) {
    // The public key of RFC 8032's first test vector.
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    Rec r = end_rec(5, 6);
    r.peer = key;
    r.dir = "up";
    auto e = r.to_entry();
    // The text fields of the record become typed ones: the hex peer turns into key bytes and "up"
    // into a direction.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->direction, api::Direction::Upload);
    EXPECT_EQ(pt_base::hex_encode(e->peer.bytes), key);
    EXPECT_EQ(e->id, 6u);
    EXPECT_EQ(e->ts_ms, 2000u);
    EXPECT_EQ(e->secs, 2.5f);
    EXPECT_EQ(e->path, fs::path("/home/ann/Downloads/song.flac"));
    EXPECT_EQ(e->root16, "0123456789abcdef");

    // The match with "up" is exact, so "UP" and unknown words read as a download instead of making
    // the record unusable.
    for (std::string dir : {"down", "UP", "", "sideways"}) {
        r.dir = dir;
        EXPECT_EQ(r.to_entry()->direction, api::Direction::Download) << dir;
    }
    // 32 bytes that are no point of the curve.
    std::string not_a_point;
    // Tries 32 equal bytes with values from 1 upwards until one is rejected as a curve point. The
    // assertion after the loop makes sure one was found; otherwise the empty string would be
    // tested twice and this case not at all.
    for (int b = 1; b < 256 && not_a_point.empty(); ++b) {
        std::array<std::uint8_t, 32> bytes;
        bytes.fill(static_cast<std::uint8_t>(b));
        if (!pt_proto::is_curve_point(bytes))
            not_a_point = pt_base::hex_encode(bytes);
    }
    ASSERT_FALSE(not_a_point.empty());
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In turn: upper-case digits, 63 digits, 65 digits, 64 characters with a 'g' among them,
    // nothing, and a well-formed key that is no curve point. The whole record is refused for each
    // of them.
    for (std::string peer : {upper, key.substr(0, 63), key + "a", key.substr(0, 62) + "g0",
                             std::string(), not_a_point}) {
        r.peer = peer;
        EXPECT_FALSE(r.to_entry()) << peer;
    }
}

TEST(TransferLog, RecentNewestFirstWithTotal) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    // Older history in a rotated file, including a hand-edited line and a
    // line torn by a crash.
    write_file(log->rotated(1),
               end_rec(1, 1, 100).to_line() +
                   "{\"t\": \"end\",\"run\":1,\"id\":9,\"ts_ms\":1,\"dir\":\"up\","
                   "\"peer\":\"p\",\"nick\":\"n\",\"name\":\"f\",\"size\":1}\n" +
                   "{\"t\" : \"end\",\"run\":1,\"id\":8,\"ts_ms\":1,\"dir\":"
                   "\"up\",\"peer\":\"p\",\"nick\":\"n\",\"name\":\"f\",\"size\":1}\r\n"
                   "{\"t\":\"end\",\"ru");
    log->append(start_rec(2, 1, 200));
    log->append(end_rec(2, 1, 300));
    log->append(start_rec(2, 2, 400));
    log->append(end_rec(2, 2, 500));

    // The total of 4 is made up of two ends from the rotated file and two from the current one;
    // start records do not count.
    auto r = log->recent(10);
    // The "t" : "end" line carries neither marker: recent skips it, all reads it.
    EXPECT_EQ(r.total, 4u);
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(r.records[0].ts_ms, 500u);
    EXPECT_EQ(r.records[1].ts_ms, 300u);
    // This record has a time of 1 and still comes before the one with time 100: the order is the
    // position in the files, not the timestamp.
    EXPECT_EQ(r.records[2].id, 9u);
    EXPECT_EQ(r.records[3].ts_ms, 100u);

    // A limit of 0 is raised to 1, while the total still counts every match.
    auto one = log->recent(0);
    EXPECT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.total, 4u);

    const auto all = log->all();
    // Three readable lines in the rotated file and four appended ones. The torn line is skipped
    // without hiding what was written after it.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].ts_ms, 100u);
    EXPECT_EQ(all[2].id, 8u);
    EXPECT_EQ(all[6].ts_ms, 500u);
}

TEST(TransferLog, RecentClampsItsLimit) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    std::string lines;
    // 5,100 records are 100 more than the largest limit. Asking for 10,000 gives the newest 5,000,
    // from id 5099 down, and the total still says 5,100.
    for (int i = 0; i < 5100; ++i)
        lines += end_rec(1, static_cast<std::uint64_t>(i)).to_line();
    write_file(log->path(), lines);
    auto r = log->recent(10000);
    EXPECT_EQ(r.records.size(), 5000u);
    EXPECT_EQ(r.total, 5100u);
    EXPECT_EQ(r.records.front().id, 5099u);
}

TEST(TransferLog, BadBytesHideOnlyTheirOwnLine) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    Rec bad = end_rec(1, 2);
    bad.nick = "x";
    std::string bad_line = bad.to_line();
    // C3 opens a two-byte UTF-8 character and 28 cannot continue it, so this line is invalid on
    // its own. It is placed between two good lines to show that reading carries on after it.
    bad_line.replace(bad_line.find("\"x\""), 3, "\"\xC3\x28\"");
    write_file(log->path(), end_rec(1, 1).to_line() + bad_line + end_rec(1, 3).to_line());
    auto r = log->recent(10);
    EXPECT_EQ(r.total, 2u);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].id, 3u);
    EXPECT_EQ(r.records[1].id, 1u);
    EXPECT_EQ(log->all().size(), 2u);
}

TEST(TransferLog, RotatesAtFiveMebibytes) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    // Just below the limit: no rotation.
    write_file(log->path(), std::string(kRotateBytes - 1, 'x'));
    log->append(start_rec(1, 1));
    log->flush();
    EXPECT_FALSE(fs::exists(log->rotated(1)));

    // At the limit with all five older files present.
    fs::resize_file(log->path(), kRotateBytes);
    for (int n = 1; n <= 5; ++n)
        write_file(log->rotated(n), "old " + std::to_string(n) + "\n");
    // This append triggers the rotation: old 5 is dropped, 4 to 1 each move up by one, the full
    // file becomes number 1, and the new line starts a fresh file.
    log->append(end_rec(1, 1));
    log->flush();
    EXPECT_EQ(fs::file_size(log->rotated(1)), kRotateBytes);
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(read_file(log->rotated(n)), "old " + std::to_string(n - 1) + "\n");
    }
    EXPECT_EQ(read_file(log->path()), end_rec(1, 1).to_line());
    EXPECT_FALSE(fs::exists(log->staging_path()));
}

TEST(TransferLog, OpenFinishesAnInterruptedRotation) {
    {
        // No number 1: the staging file becomes it, nothing shifts.
        TempDir dir;
        const fs::path cur = dir.path() / "transfers.jsonl";
        write_file(fs::path(cur.string() + ".rotating"), "staged\n");
        write_file(fs::path(cur.string() + ".2"), "two\n");
        // The gap at number 1 shows that the older files had already moved before the stop.
        // Shifting again would push number 2 to 3 and leave a hole, so opening only gives the
        // staging file its final name.
        TransferLog log(dir.path());
        EXPECT_EQ(read_file(log.rotated(1)), "staged\n");
        EXPECT_EQ(read_file(log.rotated(2)), "two\n");
        EXPECT_FALSE(fs::exists(log.rotated(3)));
        EXPECT_FALSE(fs::exists(log.staging_path()));
    }
    {
        // Here number 1 is still taken, so the shift has to be done on opening: the oldest file
        // goes, the others move up by one, and the staging file takes the free place.
        TempDir dir;
        const std::string cur = (dir.path() / "transfers.jsonl").string();
        write_file(cur + ".rotating", "staged\n");
        for (int n = 1; n <= 5; ++n)
            write_file(cur + "." + std::to_string(n), std::to_string(n));
        TransferLog log(dir.path());
        EXPECT_EQ(read_file(log.rotated(1)), "staged\n");
        for (int n = 2; n <= 5; ++n)
            EXPECT_EQ(read_file(log.rotated(n)), std::to_string(n - 1));
        EXPECT_FALSE(fs::exists(log.staging_path()));
    }
    {
        // The data folder is created when missing.
        TempDir dir;
        TransferLog log(dir.path() / "a" / "b");
        log.append(end_rec(1, 1));
        EXPECT_EQ(log.all().size(), 1u);
    }
}

TEST(TransferLog, ReconcileClosesEarlierRunsOnly) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    log->append(start_rec(1, 1, 10));  // finished
    log->append(end_rec(1, 1, 20));
    log->append(start_rec(1, 2, 30));  // crashed
    log->append(start_rec(1, 2, 35));  // the same pair again: closed twice
    log->append(start_rec(2, 1, 40));  // crashed in run 2
    log->append(end_rec(2, 7, 45));    // an end from run 2, written after the crash starts
    log->append(start_rec(3, 1, 50));  // the current run: left alone

    // Closes two starts of run 1 and one of run 2. The end with id 7 must not be taken for the end
    // of id 1, although it belongs to the same run and comes later in the file.
    EXPECT_EQ(log->reconcile_interrupted(3, 99), 3u);
    const auto all = log->all();
    ASSERT_EQ(all.size(), 10u);
    // The first seven records are untouched; closing a transfer appends an end and does not
    // rewrite its start.
    for (std::size_t i = 7; i < 10; ++i) {
        EXPECT_EQ(all[i].t, "end");
        EXPECT_EQ(all[i].ts_ms, 99u);
        EXPECT_EQ(all[i].result, "interrupted");
        EXPECT_EQ(all[i].detail, "the program stopped or crashed before this transfer finished");
        // How far the transfer got is unknown after a crash, so bytes and seconds are zero, while
        // the name and the other details come from the start record.
        EXPECT_EQ(all[i].bytes, 0u);
        EXPECT_EQ(all[i].secs, 0.0f);
        EXPECT_EQ(all[i].path, std::nullopt);
        EXPECT_EQ(all[i].name, "song.flac");
    }
    EXPECT_EQ(all[7].run, 1u);
    EXPECT_EQ(all[8].run, 1u);
    EXPECT_EQ(all[9].run, 2u);
    // Appended last, so listed first, before the earlier end lines.
    auto r = log->recent(2);
    // Two real ends, at times 20 and 45, and the three added ones.
    EXPECT_EQ(r.total, 5u);
    EXPECT_EQ(r.records[0].run, 2u);
    EXPECT_EQ(r.records[0].result, "interrupted");
    // The next run closes what run 3 left open, and then nothing is left.
    EXPECT_EQ(log->reconcile_interrupted(4, 100), 1u);
    EXPECT_EQ(log->reconcile_interrupted(5, 101), 0u);
}

// Lines appended from several threads at once all reach the file, each
// thread's in the order it appended them, and the ones still queued when the
// history goes are written before it is gone.
TEST(TransferLog, QueuedLinesAreWrittenInOrder) {
    TempDir dir;
    constexpr int kThreads = 4, kEach = 500;
    {
        // The inner scope matters: leaving it destroys the history, which has to write the queued
        // lines before the file is read again below.
        TransferLog log(dir.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                // Even steps write a start and odd ones an end, both with the id i / 2: steps 6
                // and 7 are the start and the end of id 3. The run number tells the threads apart.
                for (int i = 0; i < kEach; ++i)
                    log.append(i % 2 ? end_rec(static_cast<std::uint64_t>(t), i / 2)
                                     : start_rec(static_cast<std::uint64_t>(t), i / 2));
            });
        for (auto& t : threads)
            t.join();
    }
    const auto all = TransferLog(dir.path()).all();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // Holds the step expected next from each thread. Lines of different threads may mix freely,
    // but within one run the ids and types must follow the sequence above without a gap.
    std::vector<int> next(kThreads, 0);
    for (const auto& r : all) {
        int& n = next[r.run];
        EXPECT_EQ(r.id, static_cast<std::uint64_t>(n / 2)) << r.run;
        EXPECT_EQ(r.t, n % 2 ? "end" : "start") << r.run;
        ++n;
    }
}

TEST(TransferLog, ClearDeletesEveryFile) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    log->append(end_rec(1, 1));
    // Number 3 exists without 1 and 2, so clearing must not stop at the first missing number. The
    // state file shows that other files in the data folder are left alone.
    write_file(log->rotated(3), "x\n");
    write_file(log->staging_path(), "y\n");
    write_file(dir.path() / "state.json", "{}");
    log->clear();
    EXPECT_FALSE(fs::exists(log->path()));
    EXPECT_FALSE(fs::exists(log->rotated(3)));
    EXPECT_FALSE(fs::exists(log->staging_path()));
    EXPECT_TRUE(fs::exists(dir.path() / "state.json"));
    EXPECT_EQ(log->recent(5).total, 0u);
    log->clear();  // nothing there: no error
}

TEST(Csv, Cells) {
    struct Case {
        std::string_view in, out;
    };
    // A spreadsheet takes a cell that begins with '=', '+', '-' or '@' for a formula; an
    // apostrophe in front keeps it as text. Leading blanks, even an ideographic space, do not hide
    // such a character, and "a-b" is left alone because its '-' is not at the start. Line breaks
    // turn into blanks one character at a time, so CRLF gives two. Quotes are doubled, and a cell
    // is quoted when it needs any of this or contains a comma.
    const Case cases[] = {
        {"word", "word"},
        {"", ""},
        {"=SUM(A1)", "\"'=SUM(A1)\""},
        {"  -12", "\"'  -12\""},
        {"+1", "\"'+1\""},
        {"@x", "\"'@x\""},
        {"|cmd", "\"'|cmd\""},
        {"\t1", "\"'\t1\""},
        {"\xE3\x80\x80=1", "\"'\xE3\x80\x80=1\""},  // ideographic space, then '='
        {"a-b", "a-b"},
        {"a,b", "\"a,b\""},
        {"a\nb", "\"a b\""},
        {"a\r\nb", "\"a  b\""},
        {"\n=1", "\"' =1\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
    }
    EXPECT_EQ(csv_time(0), "1970-01-01 00:00:00");
    // The last millisecond of a leap day: the 999 ms are cut off, as rounding would move it to 1
    // March.
    EXPECT_EQ(csv_time(951'868'799'999ULL), "2000-02-29 23:59:59");
    // The year is not limited to four digits.
    EXPECT_EQ(csv_time(253'402'300'800'000ULL), "10000-01-01 00:00:00");
}

TEST(Csv, GoldenExport) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    // Covers the empty and quoted columns: time 0, no seconds, no path, and a detail with a comma
    // in it.
    Rec a = end_rec(1, 1, 0);
    a.secs = 0;
    a.path.reset();
    a.result = "failed";
    a.detail = "peer went away, twice";
    // The 123 ms do not show in the exported time, and the name begins with '=' so that the
    // apostrophe appears in a full row.
    Rec b = end_rec(1, 2, 1'700'000'000'123ULL);
    b.dir = "up";
    b.name = "=cmd|' /C calc'!A0";
    b.nick = "bob";
    log->append(start_rec(1, 1));
    log->append(a);
    log->append(start_rec(1, 2));
    log->append(b);

    // Lies in the same folder as the history, so two entries must be there at the end: the history
    // file and the export.
    const fs::path target = dir.path() / "out.csv";
    write_file(target, "old contents");
    auto n = log->export_csv(target);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Four records were appended, but a row stands for a finished transfer, so the two starts are
    // left out.
    EXPECT_EQ(*n, 2u);
    // The file opens with the UTF-8 byte order mark, which lets spreadsheet programs recognise the
    // encoding, and its rows end in CRLF.
    EXPECT_EQ(read_file(target),
              "\xEF\xBB\xBF"
              "time_utc,direction,file,peer,size_bytes,bytes_transferred,seconds,result,detail,"
              "room,saved_to,content_id\r\n"
              "1970-01-01 00:00:00,down,song.flac,ann,4096,4096,0.0,failed,\"peer went away, "
              "twice\",music,,0123456789abcdef\r\n"
              "2023-11-14 22:13:20,up,\"'=cmd|' /C calc'!A0\",bob,4096,4096,2.5,done,,music,"
              "/home/ann/Downloads/song.flac,0123456789abcdef\r\n");
    // Only the target is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Csv, FailedExportLeavesNoTemporaryFile) {
    TempDir dir;
    auto log = TransferLog::open(dir.path());
    log->append(end_rec(1, 1));
    EXPECT_FALSE(log->export_csv(dir.path() / "missing" / "out.csv").has_value());

    // A target that cannot be replaced: a folder with something in it.
    fs::create_directories(dir.path() / "busy" / "inside");
    // A file cannot be renamed over a folder, so this export fails at the target itself, and the
    // loop below checks that no .tmp file stays behind.
    auto r = log->export_csv(dir.path() / "busy");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message().empty());
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
}

TEST(TransferLog, FailedAppendIsLoggedNotThrown) {
    auto capture = std::make_unique<pt_log::testing::MemoryOutput>();
    // A borrowed pointer: the writer owns the output once it is moved, and stays alive to the end
    // of the test, so the text can still be read through it.
    pt_log::testing::MemoryOutput* out = capture.get();
    std::vector<pt_log::Sink> sinks;
    auto writer = std::make_shared<pt_log::BackgroundWriter>(std::move(capture));
    sinks.push_back({.format = pt_log::Format::Json, .only_target = "", .writer = writer});
    auto dispatch =
        std::make_shared<pt_log::Dispatch>(*pt_log::Filter::parse("warn"), std::move(sinks));
    ASSERT_TRUE(pt_log::install(dispatch));

    TempDir dir;
    // Opening a folder for writing fails with "Is a directory", which gives a write error that
    // does not depend on the user's rights.
    fs::create_directories(dir.path() / "transfers.jsonl");  // in the way of the file
    TransferLog log(dir.path());
    log.append(end_rec(1, 1));
    // The order matters: the history's flush makes the failed write happen and its warning get
    // logged, and the flush of the log then brings that warning into the captured text.
    log.flush();
    ASSERT_TRUE(dispatch->flush());
    const std::string text = out->text();
    EXPECT_NE(text.find("\"level\":\"WARN\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"message\":\"could not write the transfers log: Is a directory\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"target\":\"pt_node::translog\""), std::string::npos);
}

}  // namespace
}  // namespace pt_node::obs::translog

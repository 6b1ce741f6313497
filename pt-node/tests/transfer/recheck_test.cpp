// The final check of a download, run alongside it: what it hashes while
// the part file is written, and what it still catches at the end.
#include "transfer/recheck.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "node_testing.hpp"
#include "outboard.hpp"
#include "store_fixture.hpp"
#include "task.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using pt_hash::ChunkRanges;
using pt_hash::kChunkBytes;
using Steps = pt_hash::RootSteps;

constexpr std::uint64_t kStep = Steps::kStepBytes;

// Writes `bytes` at `offset` of the file, creating it.
void put(const fs::path& p, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) {
        std::ofstream(p, std::ios::binary).flush();
        f.open(p, std::ios::binary | std::ios::in | std::ios::out);
    }
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::span<const std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t from,
                                    std::uint64_t to) {
    return std::span(v).subspan(from, to - from);
}

ChunkRanges chunks_of(std::uint64_t from, std::uint64_t to) {
    return ChunkRanges::range(from / kChunkBytes, (to + kChunkBytes - 1) / kChunkBytes);
}

// Steps are hashed as the writer passes them and as the scan found them;
// a step rewritten in a later attempt is hashed again, so bytes it held
// before do not count. finish() hashes the rest and answers for the whole
// file.
TEST(Recheck, HashesWhatIsWrittenAndOnlyThat) {
    testing::run_co([]() -> boost::asio::awaitable<void> {
        pt_test::TempDir tmp{"pt_recheck_"};
        const fs::path part = tmp.path() / "x.part";
        const std::uint64_t size = 3 * kStep + 100;
        const auto data = testing::pattern(size, 9);
        const auto ex = co_await boost::asio::this_coro::executor;

        Recheck check(part, size, pt_hash::hash(data));
        auto run = pt_rt::spawn(ex, check.run());
        // The first attempt: the last step was there already, the rest is
        // written in order, the second step with a wrong byte.
        put(part, 3 * kStep, slice(data, 3 * kStep, size));
        check.start_attempt(chunks_of(0, 3 * kStep));
        EXPECT_TRUE(co_await testing::eventually([&] { return check.hashed_steps() == 1; },
                                                 "the step already there hashed"));
        auto bad = data;
        bad[kStep + 5] ^= 1;
        put(part, 0, slice(bad, 0, 2 * kStep));
        check.written_to(2 * kStep);
        EXPECT_TRUE(co_await testing::eventually([&] { return check.hashed_steps() == 3; },
                                                 "the two written steps hashed"));
        // The next attempt rewrites the bad step (its scan found it wrong)
        // and the one it never wrote.
        check.start_attempt(chunks_of(kStep, 3 * kStep));
        EXPECT_EQ(check.hashed_steps(), 2u);
        put(part, kStep, slice(data, kStep, 3 * kStep));
        check.written_to(3 * kStep);
        EXPECT_TRUE(co_await testing::eventually([&] { return check.hashed_steps() == 4; },
                                                 "every written step hashed"));
        check.stop();
        PT_CO_ASSERT((co_await run.join()).has_value());
        auto ok = co_await check.finish();
        PT_CO_ASSERT(ok.has_value());
        EXPECT_TRUE(*ok);
    });
}

// At the end, what was never hashed on the way is: a wrong byte there, a
// part file longer than the job or a missing one are caught.
TEST(Recheck, FinishCatchesWhatItHashesLast) {
    testing::run_co([]() -> boost::asio::awaitable<void> {
        pt_test::TempDir tmp{"pt_recheck_"};
        const fs::path part = tmp.path() / "x.part";
        const std::uint64_t size = 2 * kStep + 3;
        const auto data = testing::pattern(size, 4);
        struct Case {
            const char* name;
            std::uint64_t flip;   // byte flipped, or the size for none
            std::uint64_t extra;  // bytes past the end
            bool matches;
        };
        const Case cases[] = {
            {"whole and right", size, 0, true},
            {"a wrong byte", kStep + 77, 0, false},
            {"a wrong last byte", size - 1, 0, false},
            {"longer than the job", size, 1, false},
        };
        for (const auto& c : cases) {
            fs::remove(part);
            auto bytes = data;
            if (c.flip < size)
                bytes[c.flip] ^= 0x40;
            bytes.resize(size + c.extra, 0);
            put(part, 0, bytes);
            Recheck check(part, size, pt_hash::hash(data));
            check.start_attempt({});
            auto ok = co_await check.finish();
            PT_CO_ASSERT(ok.has_value());
            EXPECT_EQ(*ok, c.matches) << c.name;
        }
        fs::remove(part);
        Recheck gone(part, size, pt_hash::hash(data));
        auto missing = co_await gone.finish();
        PT_CO_ASSERT(!missing.has_value());
        EXPECT_EQ(missing.error().message().rfind("cannot open the part file", 0), 0u);
    });
}

}  // namespace
}  // namespace pt_node::transfer

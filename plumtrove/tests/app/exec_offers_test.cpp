#include "app_testing.hpp"
#include "app/offline_shares.hpp"

namespace plumtrove::test {
namespace {

TEST(OfflineShares, FilesWord) {
    EXPECT_EQ(offline_shares::files_word(0), "0 files");
    EXPECT_EQ(offline_shares::files_word(1), "1 file");
    EXPECT_EQ(offline_shares::files_word(2), "2 files");
}

}  // namespace
}  // namespace plumtrove::test

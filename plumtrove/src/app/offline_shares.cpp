/*
 * Words a file count for notices, with the singular for exactly one.
 */
#include "app/offline_shares.hpp"

#include "text/str_cat.hpp"

namespace plumtrove::offline_shares {

std::string files_word(std::size_t n) {
    return n == 1 ? std::string("1 file") : str::cat(n, " files");
}

}  // namespace plumtrove::offline_shares

#pragma once

// Small texts of the offline-shares notices.

#include <cstddef>
#include <string>

namespace plumtrove::offline_shares {

// "1 file" for one, else "{n} files" (also "0 files").
std::string files_word(std::size_t n);

}  // namespace plumtrove::offline_shares

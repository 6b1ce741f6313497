// The final check of a download: the whole part file read back from disk and
// hashed to the job's root before it is placed. It runs while the download
// does: each 2 MiB step of the file is read back and hashed on the blocking
// pool once every byte of it is in the part file (found valid by the
// attempt's scan, or written by the attempt since), so that when the last
// byte is in only the steps not hashed yet are left.
//
// The check is as strong as hashing the finished file: every byte of the
// placed file was read back from the part file and hashed, after it was
// written there, and the part file must have exactly the job's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "ranges.hpp"
#include "tree.hpp"

namespace pt_node::transfer {

class Recheck {
  public:
    // `flush` is how finish() flushes the part file: 0 or an errno value
    // (empty: fsync, flush_to_disk).
    Recheck(std::filesystem::path part, std::uint64_t size, const pt_hash::Hash& root,
            std::function<int(int fd)> flush = {});

    // At the start of every attempt, once its scan found `missing` (the
    // chunks it will write): steps with such chunks are hashed again once
    // they are rewritten. May be called while run() runs.
    void start_attempt(const pt_hash::ChunkRanges& missing);
    // The attempt has written every missing byte below `end`; a value below
    // an earlier one changes nothing. Thread-safe.
    void written_to(std::uint64_t end);

    // Hashes steps as they become complete until stop(); failures are left
    // for finish() to meet again. At most one blocking job at a time; one
    // still running after an abort never touches a later attempt's steps.
    // The task may outlive this object.
    boost::asio::awaitable<void> run();
    // Ends run() after the job it is waiting for, if any.
    void stop();
    // Steps hashed so far (2 MiB each), and all of them; for tests.
    std::uint64_t hashed_steps() const;
    std::uint64_t steps() const;

    // Once every byte is in (run() stopped and joined): hashes the steps not
    // hashed yet on every core and flushes the part file to disk. True when
    // the part file has the job's size and its hash is the root. Errors:
    // "cannot open the part file: {}", the read's error, "cannot flush the
    // part file to the disk: {}" (Error::os_code set): a file the disk may
    // not hold is never reported as matching.
    boost::asio::awaitable<pt_base::Result<bool>> finish();

    struct State;

  private:
    std::shared_ptr<State> s_;
};

}  // namespace pt_node::transfer

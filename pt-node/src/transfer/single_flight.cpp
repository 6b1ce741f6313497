#include "transfer/single_flight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "core/core.hpp"
#include "outboard.hpp"
#include "task.hpp"
#include "transfer/transfer_state.hpp"
#include "unique_fd.hpp"

namespace pt_node::transfer {

namespace {

HashError changed() {
    return HashError{true, pt_base::Error(kFileChanged)};
}

// A regular file of exactly `size` bytes.
bool fits(int fd, std::uint64_t size) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == size;
}

// Aborts a child task when the waiting coroutine leaves early.
template <typename T>
struct AbortTask {
    pt_rt::Task<T> task;
    ~AbortTask() { task.abort(); }
};

// Sets the flag when the coroutine that owns it goes, so a blocking job it
// was waiting for stops.
struct CancelOnDrop {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~CancelOnDrop() { flag->store(true); }
};

}  // namespace

HashResult hash_file_blocking(const std::filesystem::path& path, std::uint64_t size,
                              const std::atomic<bool>* cancel) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below as not a regular file, never read.
    pt_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR)
            return std::unexpected(changed());
        return std::unexpected(HashError{false, pt_base::last_os_error("cannot open the file")});
    }
    if (!fits(fd.get(), size))
        return std::unexpected(changed());
    pt_hash::HashOptions opts;
    // A file of one hashing step has nothing to share out: no count of the
    // machine's cores (a read of /sys) per small file served.
    opts.threads = size <= pt_hash::RootSteps::kStepBytes ? 1 : 0;
    opts.cancel = cancel;
    opts.length = size;
    auto ob = pt_hash::compute_outboard(fd.get(), opts);
    // A file that shrank or grew while it was read is not the one listed.
    if (!fits(fd.get(), size) || (ob && ob->length != size))
        return std::unexpected(changed());
    if (!ob)
        return std::unexpected(HashError{false, std::move(ob.error())});
    Served s;
    s.outboard = std::move(*ob);
    s.size = size;
    return s;
}

boost::asio::awaitable<HashResult> hash_file(std::filesystem::path path, std::uint64_t size) {
    CancelOnDrop cancel;
    auto job = [path = std::move(path), size, flag = cancel.flag] {
        return hash_file_blocking(path, size, flag.get());
    };
    auto r = co_await pt_rt::spawn_blocking(std::move(job));
    if (!r)
        co_return std::unexpected(HashError{false, std::move(r.error())});
    co_return std::move(*r);
}

boost::asio::awaitable<pt_base::Result<std::shared_ptr<const Served>>> served_single_flight(
    core::Core& core, const ServedKey& key, const std::filesystem::path& path, std::uint64_t size,
    const SendHalf& send, const std::optional<pt_hash::Hash>& expected_root) {
    using Out = pt_base::Result<std::shared_ptr<const Served>>;
    pt_rt::Clock& clock = core.clock;
    if (auto rec = core.transfer.xfer.served.lock()->get(key, clock.now()))
        co_return rec;
    const auto ex = co_await boost::asio::this_coro::executor;

    // Wait for the key's lock; the place among its waiters is kept while
    // Preparing goes out.
    using Guard = pt_rt::KeyedLocks<ServedKey, BytesKeyHash>::Guard;
    std::optional<Guard> held = core.transfer.xfer.hash_locks.try_lock(key);
    // Only a lock someone holds is waited for, on a task beside the
    // Preparing timer; a free one is taken at once.
    if (!held) {
        AbortTask<Guard> lock{pt_rt::spawn(ex, core.transfer.xfer.hash_locks.lock(key))};
        for (;;) {
            auto r = co_await pt_rt::select(lock.task.on_join(),
                                            pt_rt::after(kPreparingEvery, clock));
            if (r.index() == 0) {
                auto g = std::move(std::get<0>(r));
                if (!g)
                    co_return Out(std::unexpected(std::move(g.error())));
                held.emplace(std::move(*g));
                break;
            }
            if (auto w = co_await reply(*send, FetchReply::Preparing{}); !w)
                co_return Out(std::unexpected(std::move(w.error())));
        }
    }
    // The previous holder may have computed it.
    if (auto rec = core.transfer.xfer.served.lock()->get(key, clock.now()))
        co_return rec;

    HashResult computed;
    {
        AbortTask<HashResult> hashing{pt_rt::spawn(ex, hash_file(path, size))};
        for (;;) {
            auto r = co_await pt_rt::select(hashing.task.on_join(),
                                            pt_rt::after(kPreparingEvery, clock));
            if (r.index() == 0) {
                auto h = std::move(std::get<0>(r));
                if (!h)
                    co_return Out(std::unexpected(std::move(h.error())));
                computed = std::move(*h);
                break;
            }
            // A failed write abandons the computation (the task is aborted
            // on the way out, which stops the hashing).
            if (auto w = co_await reply(*send, FetchReply::Preparing{}); !w)
                co_return Out(std::unexpected(std::move(w.error())));
        }
    }
    const bool differs =
        !computed ? computed.error().changed
                  : (expected_root && computed->outboard.root != *expected_root);
    if (!computed && !differs)
        co_return Out(std::unexpected(std::move(computed.error().error)));
    if (differs) {
        held.reset();  // the next waiter computes again
        if (auto w = co_await reply(*send, FetchReply::Changed{}); !w)
            co_return Out(std::unexpected(std::move(w.error())));
        co_return Out(std::shared_ptr<const Served>{});
    }
    auto rec = std::make_shared<const Served>(std::move(*computed));
    // Kept for the next requester of the same file.
    core.transfer.xfer.served.lock()->insert(key, rec, clock.now());
    held.reset();
    co_return rec;
}

}  // namespace pt_node::transfer

// DlErr: how a download ended when it did not place its file. The kind
// decides what the caller does next (the queue's next state, the offer row)
// and which files stay on disk; the message is shown to the user as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pt_node::transfer {

struct DlErr {
    enum class Kind : std::uint32_t {
        Paused = 0,     // the transfer's control asked to pause; part files kept
        Cancelled = 1,  // asked to cancel; part files removed
        DiskFull = 2,   // the download drive is full; part files kept
        GaveUp = 3,     // retryable failures went on too long; part files kept
        Failed = 4,     // permanent failure; part files kept unless the final check failed
        Corrupt = 5,    // streamed data failed verification; part files removed
        Transient = 6,  // one exchange failed retryably; never leaves the download engine
    };

    Kind kind = Kind::Failed;
    std::string message;  // GaveUp, Failed, Corrupt and Transient only

    static DlErr paused() { return {Kind::Paused, {}}; }
    static DlErr cancelled() { return {Kind::Cancelled, {}}; }
    static DlErr disk_full() { return {Kind::DiskFull, {}}; }
    static DlErr gave_up(std::string m) { return {Kind::GaveUp, std::move(m)}; }
    static DlErr failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    static DlErr corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
    static DlErr transient(std::string m) { return {Kind::Transient, std::move(m)}; }

    bool operator==(const DlErr&) const = default;
};

template <typename T>
using DlResult = std::expected<T, DlErr>;

}  // namespace pt_node::transfer

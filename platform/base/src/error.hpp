// Error values shared by every component: a user-readable sentence wrapped in
// context messages, carried through std::expected. No exception crosses a
// component boundary; library exceptions are caught at the call and turned
// into an Error here.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pt_base {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps the error in one more message; the new message becomes the
    // outermost one, the one users see.
    Error& context(std::string message) & {
        chain_.push_back(std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.push_back(std::move(message));
        return std::move(*this);
    }

    // The outermost message: what a user is shown.
    const std::string& message() const;
    // The innermost message: where the failure began.
    const std::string& root_cause() const;
    // Outermost first, innermost last.
    std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
    // The whole chain on one line for logs: "outer: middle: inner".
    std::string full() const;

    // The errno value when the error came from the system, else 0.
    int os_code() const { return os_code_; }

    bool operator==(const Error&) const = default;

  private:
    friend Error os_error(int code, std::string what);
    std::vector<std::string> chain_;  // innermost first
    int os_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// An Error for a failed system call: "{what}: {system text}" with the errno
// value kept for callers that must tell kinds apart (a full disk, a lock held
// elsewhere).
Error os_error(int code, std::string what);
// The same for the current errno.
Error last_os_error(std::string what);

// Adds context to a failed result and passes a good one through.
template <typename T>
std::expected<T, Error> with_context(std::expected<T, Error> r, std::string message) {
    if (!r)
        r.error().context(std::move(message));
    return r;
}

}  // namespace pt_base

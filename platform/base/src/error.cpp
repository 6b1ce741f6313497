#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace pt_base {

namespace {
const std::string kEmpty;
}

const std::string& Error::message() const {
    return chain_.empty() ? kEmpty : chain_.back();
}

const std::string& Error::root_cause() const {
    return chain_.empty() ? kEmpty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty())
            out += ": ";
        out += *it;
    }
    return out;
}

Error os_error(int code, std::string what) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // Appended in place: g++ 12 warns falsely (-Wrestrict) on a + chain here.
    std::string message = std::move(what);
    if (!message.empty())
        message += ": ";
    message += text;
    Error e(std::move(message));
    e.os_code_ = code;
    return e;
}

Error last_os_error(std::string what) {
    return os_error(errno, std::move(what));
}

}  // namespace pt_base

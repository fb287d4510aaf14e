#include "error.h"

#include <cstring>

namespace bridge {

Error Error::from_errno(int errnum)
{
    // The bridge runs on one thread, so strerror's shared buffer is safe here.
    return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::context(std::string outer) &&
{
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

std::string Error::to_string() const
{
    std::string joined;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) joined += ": ";
        joined += messages_[i];
    }
    return joined;
}

}  // namespace bridge

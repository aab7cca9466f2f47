#pragma once

#include <ostream>
#include <string>

#include "result.hpp"

namespace tarnvale::service::db {

// Why the store could not answer. `busy` marks a failure worth retrying, unlike a broken store:
// a store that is up but could not serve in time (no free connection, a statement cancelled by
// its timeout, a locked file), or one that is `unreachable`: down, or not answering in time.
struct Error {
    std::string detail;
    bool busy = false;
    bool unreachable = false;
};

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.detail
               << (error.unreachable ? " (unreachable)"
                   : error.busy      ? " (busy)"
                                     : "");
}

template <class T>
using Answer = Result<T, Error>;
using Done = Answer<Unit>;

}  // namespace tarnvale::service::db

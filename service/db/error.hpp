#pragma once

#include <ostream>
#include <string>

#include "result.hpp"

namespace tarnvale::service::db {

// Why the store could not answer. `busy` marks a store that is up but could not serve in time
// (no free connection, a statement cancelled by its timeout, a locked file): worth retrying,
// unlike a broken store.
struct Error {
    std::string detail;
    bool busy = false;
};

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.detail << (error.busy ? " (busy)" : "");
}

template <class T>
using Answer = Result<T, Error>;
using Done = Answer<Unit>;

}  // namespace tarnvale::service::db

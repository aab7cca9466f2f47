/*
 * Dumps JSON to one line, with invalid UTF-8 replaced instead of throwing.
 */
#include "http/api.hpp"

namespace tarnvale::service {

std::string serialise_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnvale::service

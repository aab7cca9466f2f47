#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale {

// Where the libcurl in use was built to find trusted certificates; empty when it names none.
struct BuiltInCaLocations {
    std::string cainfo;  // a bundle file
    std::string capath;  // a folder of hashed certificates
};

// The certificate bundle to hand libcurl (CURLOPT_CAINFO), or nothing when its built-in
// location exists and is left to it. A libcurl built on one distribution looks for the bundle
// where that distribution keeps it: elsewhere that path is missing and every https request fails
// verification. Then the first file that `exists` of those named by CURL_CA_BUNDLE and
// SSL_CERT_FILE (`user_named`, in that order) and then of the well-known system bundles is taken;
// a variable naming a missing file (often one exported for other tools on another system) is
// passed over. With none of them, nothing: libcurl then fails with its own error naming its path.
std::optional<std::string> fallback_ca_bundle(
    const BuiltInCaLocations& built_in, const std::vector<std::string>& user_named,
    const std::function<bool(const std::string&)>& exists);

// fallback_ca_bundle for this process: libcurl's built-in locations, the environment, the file
// system.
std::optional<std::string> system_ca_bundle();

}  // namespace tarnvale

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
// verification. Then a file named by CURL_CA_BUNDLE or SSL_CERT_FILE (`user_named`, in that
// order; empty entries skipped) is taken as given, else the first well-known system bundle that
// `exists`. With none of them, nothing: libcurl then fails with its own error naming the path.
std::optional<std::string> fallback_ca_bundle(
    const BuiltInCaLocations& built_in, const std::vector<std::string>& user_named,
    const std::function<bool(const std::string&)>& exists);

// fallback_ca_bundle for this process: libcurl's built-in locations, the environment, the file
// system.
std::optional<std::string> system_ca_bundle();

}  // namespace tarnvale

#include "ca_bundle.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <filesystem>

namespace tarnvale {
namespace {

// Where the distributions keep the system's bundle, the most common first.
constexpr std::array well_known_bundles{
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine, Void
};

// libcurl loads its built-in bundle first and fails outright when that file is missing, even if
// its folder exists; the folder alone serves only a libcurl built without a bundle.
bool built_in_usable(const BuiltInCaLocations& built_in,
                     const std::function<bool(const std::string&)>& exists) {
    if (!built_in.cainfo.empty()) return exists(built_in.cainfo);
    return !built_in.capath.empty() && exists(built_in.capath);
}

}  // namespace

std::optional<std::string> fallback_ca_bundle(
    const BuiltInCaLocations& built_in, const std::vector<std::string>& user_named,
    const std::function<bool(const std::string&)>& exists) {
    if (built_in_usable(built_in, exists)) return std::nullopt;
    for (const std::string& named : user_named)
        if (!named.empty() && exists(named)) return named;
    for (const char* bundle : well_known_bundles)
        if (exists(bundle)) return std::string(bundle);
    return std::nullopt;
}

std::optional<std::string> system_ca_bundle() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    BuiltInCaLocations built_in;
    if (info->cainfo) built_in.cainfo = info->cainfo;
    if (info->capath) built_in.capath = info->capath;
    std::vector<std::string> user_named;
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
        if (const char* value = std::getenv(variable)) user_named.emplace_back(value);
    return fallback_ca_bundle(built_in, user_named, [](const std::string& path) {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored);
    });
}

}  // namespace tarnvale

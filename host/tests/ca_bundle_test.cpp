/*
 * Checks which CA bundle fallback_ca_bundle picks for the file layouts of several Linux systems.
 * Each row lists files and folders, which the test creates under a temporary root; the function is
 * then given the plain absolute paths and a predicate that looks them up under that root. The
 * certificates of the machine running the test therefore have no influence on the result. An empty
 * result means that libcurl's built-in location is left in force.
 */
#include "ca_bundle.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;

// These absolute paths are handed to the function as they stand; only the test's own file
// operations move them under the temporary root.
constexpr const char* debian_bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* debian_folder = "/etc/ssl/certs";
constexpr const char* fedora_bundle = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* rhel_bundle = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* suse_bundle = "/etc/ssl/ca-bundle.pem";
constexpr const char* alpine_bundle = "/etc/ssl/cert.pem";

struct BundleCase {
    const char* why;
    std::vector<const char*> files;    // made under the test's root
    std::vector<const char*> folders;  // likewise
    BuiltInCaLocations built_in;
    // In order of preference: the first entry that names an existing file wins over later entries
    // and over the system bundles.
    std::vector<std::string> user_named;
    // No value stands for "do not override libcurl", which covers both a usable built-in location
    // and no bundle found at all.
    std::optional<std::string> chosen;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BundleCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.why; }

const BuiltInCaLocations debian_build{debian_bundle, debian_folder};

class FallbackCaBundleTest : public ::testing::TestWithParam<BundleCase> {};

TEST_P(FallbackCaBundleTest, ChoosesTheBundleLibcurlCanUse) {
    const BundleCase& c = GetParam();
    testing::TempDir root;
    // relative_path drops the leading slash. Joining an absolute path with operator/ would discard
    // the root, so "/etc/ssl/cert.pem" would then point at the real machine.
    auto under_root = [&](const std::string& path) {
        return root.path() / fs::path(path).relative_path();
    };
    for (const char* folder : c.folders) fs::create_directories(under_root(folder));
    for (const char* file : c.files) {
        // ofstream does not create missing folders, so the parents come first. A listed file thus
        // brings its folder into being too.
        fs::create_directories(under_root(file).parent_path());
        std::ofstream(under_root(file)) << "-----BEGIN CERTIFICATE-----\n";
    }
    // True for folders as well as files, which the rows about a folder-only build depend on.
    auto exists = [&](const std::string& path) { return fs::exists(under_root(path)); };
    EXPECT_EQ(fallback_ca_bundle(c.built_in, c.user_named, exists), c.chosen);
}

// The certificate folder counts only when the build names no bundle file. With debian_build an
// existing /etc/ssl/certs does not stop the openSUSE file from being chosen, while a build naming
// just that folder gets no override. Where two system bundles exist, as in the Fedora row, the
// expected value fixes their order.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackCaBundleTest,
    ::testing::Values(
        BundleCase{"the built-in bundle exists: libcurl's own choice stands",
                   {debian_bundle, fedora_bundle},
                   {},
                   debian_build,
                   {},
                   std::nullopt},
        BundleCase{"the built-in bundle exists: a user's file changes nothing",
                   {debian_bundle},
                   {},
                   debian_build,
                   {"/home/me/corp.pem"},
                   std::nullopt},
        BundleCase{"Fedora", {fedora_bundle, rhel_bundle}, {}, debian_build, {}, fedora_bundle},
        BundleCase{"RHEL with the extracted bundle only",
                   {rhel_bundle},
                   {},
                   debian_build,
                   {},
                   rhel_bundle},
        BundleCase{"openSUSE, whose certificate folder exists without the built-in bundle",
                   {suse_bundle},
                   {debian_folder},
                   debian_build,
                   {},
                   suse_bundle},
        BundleCase{"Alpine", {alpine_bundle}, {}, debian_build, {}, alpine_bundle},
        BundleCase{"the user's CURL_CA_BUNDLE before SSL_CERT_FILE and the system's",
                   {fedora_bundle, "/opt/ca.pem", "/opt/other.pem"},
                   {},
                   debian_build,
                   {"/opt/ca.pem", "/opt/other.pem"},
                   "/opt/ca.pem"},
        BundleCase{"an empty variable is no choice",
                   {fedora_bundle, "/opt/other.pem"},
                   {},
                   debian_build,
                   {"", "/opt/other.pem"},
                   "/opt/other.pem"},
        BundleCase{"a variable naming a missing file is passed over",
                   {fedora_bundle},
                   {},
                   debian_build,
                   {"/opt/gone.pem"},
                   fedora_bundle},
        BundleCase{"a variable naming a missing file and no system bundle",
                   {},
                   {},
                   debian_build,
                   {debian_bundle},
                   std::nullopt},
        BundleCase{"no bundle anywhere: libcurl fails with its own error",
                   {},
                   {debian_folder},
                   debian_build,
                   {},
                   std::nullopt},
        BundleCase{"a build with only a folder, which exists",
                   {fedora_bundle},
                   {debian_folder},
                   {"", debian_folder},
                   {},
                   std::nullopt},
        BundleCase{"a build with only a folder, which is missing",
                   {fedora_bundle},
                   {},
                   {"", debian_folder},
                   {},
                   fedora_bundle},
        BundleCase{"a build naming no location", {alpine_bundle}, {}, {}, {}, alpine_bundle}));

}  // namespace
}  // namespace tarnvale

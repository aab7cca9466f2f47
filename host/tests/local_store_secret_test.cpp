// The session token in a real secret store. Run by local_store_secret_test.sh: SecretStoreTest
// with an unlocked gnome-keyring on a private session bus, SecretStoreFallback with a keyring that
// has no default collection yet (storing there would need a prompt).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "local_store.hpp"
#include "private_file.hpp"
#include "test_support.hpp"

namespace tarnvale {
namespace {

using testing::TempDir;

class SecretStoreTest : public ::testing::Test {
  protected:
    std::unique_ptr<LocalStore> open() {
        auto store = LocalStore::open(dir_.path(), "app.tarnvale.desktop");
        EXPECT_TRUE(store.ok()) << store.error();
        return store.ok() ? std::move(store.value()) : nullptr;
    }
    std::string file_text() {
        auto text = read_file(dir_.path() / "store.json");
        return text.ok() ? text.value() : "";
    }
    TempDir dir_;
};

TEST_F(SecretStoreTest, TokenLivesInTheSecretStoreNotInTheFile) {
    {
        auto store = open();
        ASSERT_TRUE(store->set("tarnvale:settings", "{}").ok());
        ASSERT_TRUE(store->set("tarnvale:token", "tok-secret-1").ok());
        EXPECT_EQ(store->contents().at("tarnvale:token"), "tok-secret-1");
    }
    EXPECT_EQ(file_text(), "{\"tarnvale:settings\":\"{}\"}");
    EXPECT_EQ(open()->contents().at("tarnvale:token"), "tok-secret-1");

    ASSERT_TRUE(open()->remove("tarnvale:token").ok());
    EXPECT_EQ(open()->contents().count("tarnvale:token"), 0u)
        << "signing out forgets it everywhere";
}

TEST_F(SecretStoreTest, QueuedTokenGoesToTheSecretStoreFromTheWriterAndNeverThroughTheFile) {
    {
        auto store = open();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::string file_after_user;
        // The writer is held until the token is in the page's copy, so the write of the user
        // record happens while the token still waits its turn.
        store->queue_set("tarnvale:settings", "{}", [&](Status) { released.wait(); });
        store->queue_set("tarnvale:user", "{}", [&](Status) { file_after_user = file_text(); });
        store->queue_set("tarnvale:token", "tok-queued", {});
        release.set_value();
        store->flush();
        EXPECT_EQ(file_after_user, "{\"tarnvale:settings\":\"{}\",\"tarnvale:user\":\"{}\"}");
    }
    EXPECT_EQ(file_text(), "{\"tarnvale:settings\":\"{}\",\"tarnvale:user\":\"{}\"}");
    EXPECT_EQ(open()->contents().at("tarnvale:token"), "tok-queued");
    {
        auto store = open();
        store->queue_remove("tarnvale:token", {});
    }
    EXPECT_EQ(open()->contents().count("tarnvale:token"), 0u);
}

TEST_F(SecretStoreTest, TokenLeftInTheFileMovesIntoTheSecretStore) {
    std::ofstream(dir_.path() / "store.json")
        << R"({"tarnvale:token":"tok-from-file","tarnvale:user":"{}"})";
    EXPECT_EQ(open()->contents().at("tarnvale:token"), "tok-from-file");
    EXPECT_EQ(file_text(), "{\"tarnvale:user\":\"{}\"}");
    EXPECT_EQ(open()->contents().at("tarnvale:token"), "tok-from-file");
}

using SecretStoreFallback = SecretStoreTest;

TEST_F(SecretStoreFallback, KeyringThatWouldPromptIsPassedOverForTheFile) {
    ASSERT_TRUE(open()->set("tarnvale:token", "tok-in-file").ok());
    EXPECT_EQ(file_text(), "{\"tarnvale:token\":\"tok-in-file\"}");
    EXPECT_EQ(open()->contents().at("tarnvale:token"), "tok-in-file");
}

}  // namespace
}  // namespace tarnvale

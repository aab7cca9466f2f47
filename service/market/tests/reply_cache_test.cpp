/*
 * Walks one cache through three moments and checks what its 100-byte budget admits, so the order
 * of the calls matters.
 */
#include "market/reply_cache.hpp"

#include <gtest/gtest.h>

namespace tarnvale::service::market {
namespace {

TEST(ReplyCache, ServesATextOnlyWithinItsMomentAndStaysWithinItsBudget) {
    ReplyCache cache(100);  // each entry below costs its one-byte key and its text
    cache.keep("a", 1, std::string(40, 'a'));
    cache.keep("b", 1, std::string(40, 'b'));
    EXPECT_EQ(cache.find("a", 1), std::string(40, 'a'));
    // Asking for another moment must not evict: "a" is found again at moment 1 below.
    EXPECT_EQ(cache.find("a", 2), std::nullopt) << "a text is its moment's only";
    EXPECT_EQ(cache.find("z", 1), std::nullopt);

    // Two entries cost 82 bytes, and a third would make 123.
    cache.keep("c", 1, std::string(40, 'c'));
    EXPECT_EQ(cache.find("c", 1), std::nullopt) << "the moment's texts fill the budget already";
    EXPECT_TRUE(cache.find("a", 1) && cache.find("b", 1)) << "and none of them is dropped for it";

    cache.keep("c", 2, std::string(40, 'c'));
    EXPECT_EQ(cache.find("c", 2), std::string(40, 'c')) << "past moments make room";
    EXPECT_EQ(cache.find("a", 1), std::nullopt);

    // This costs exactly 100, so it fits only once the old 41 bytes are released.
    cache.keep("c", 2, std::string(99, 'C'));
    EXPECT_EQ(cache.find("c", 2), std::string(99, 'C')) << "a replaced text frees its room";
    cache.keep("d", 3, std::string(100, 'd'));
    EXPECT_EQ(cache.find("d", 3), std::nullopt) << "a text beyond the budget is not kept";
}

}  // namespace
}  // namespace tarnvale::service::market

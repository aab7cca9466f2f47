/*
 * Walks one ReplyCache through a fixed sequence of keeps and finds. The steps build on each other,
 * so their order matters: each expectation depends on the entries and moments kept before it.
 */
#include "market/reply_cache.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarnvale::service::market {
namespace {

std::shared_ptr<const std::string> text(std::size_t length, char c) {
    return std::make_shared<const std::string>(length, c);
}

// Copies the text out, so results compare by content and a miss becomes nullopt.
std::optional<std::string> found(const ReplyCache& cache, const std::string& key,
                                 std::int64_t moment) {
    const auto kept = cache.find(key, moment);
    if (!kept) return std::nullopt;
    return *kept;
}

TEST(ReplyCache, ServesATextOnlyWithinItsMomentAndStaysWithinItsBudget) {
    ReplyCache cache(100);  // each entry below costs its one-byte key and its text
    cache.keep("a", 1, text(40, 'a'));
    cache.keep("b", 1, text(40, 'b'));
    EXPECT_EQ(found(cache, "a", 1), std::string(40, 'a'));
    EXPECT_EQ(found(cache, "a", 2), std::nullopt) << "a text is its moment's only";
    EXPECT_EQ(found(cache, "z", 1), std::nullopt);

    // Two entries already cost 41 + 41 = 82; a third would make 123, over 100.
    cache.keep("c", 1, text(40, 'c'));
    EXPECT_EQ(found(cache, "c", 1), std::nullopt) << "the moment's texts fill the budget already";
    EXPECT_TRUE(found(cache, "a", 1) && found(cache, "b", 1))
        << "and none of them is dropped for it";

    cache.keep("c", 2, text(40, 'c'));
    EXPECT_EQ(found(cache, "c", 2), std::string(40, 'c')) << "past moments make room";
    EXPECT_EQ(found(cache, "a", 1), std::nullopt);

    // The key and 99 characters cost exactly 100, which still fits once the old text is gone.
    cache.keep("c", 2, text(99, 'C'));
    EXPECT_EQ(found(cache, "c", 2), std::string(99, 'C')) << "a replaced text frees its room";
    // 1 + 100 = 101 exceeds the budget even with nothing else kept.
    cache.keep("d", 3, text(100, 'd'));
    EXPECT_EQ(found(cache, "d", 3), std::nullopt) << "a text beyond the budget is not kept";
}

}  // namespace
}  // namespace tarnvale::service::market

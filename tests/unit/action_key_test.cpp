/*
 * Checks how an action key reported for a notification turns back into an event, or into nothing
 * when the key cannot be one of its own. Both the expected and the actual result go through
 * describe(), so they are compared as output lines and a failing case prints readable text.
 */
#include <gtest/gtest.h>

#include "request.h"

namespace bridge {
namespace {

struct KeyCase {
    std::string key;
    // Upper limit for the index in a key: with 2 actions, action-1 is accepted and action-2 is
    // ignored.
    std::size_t action_count;
    std::optional<BridgeEvent> expected;
};

std::string describe(const std::optional<BridgeEvent>& event)
{
    return event ? event_line(*event) : std::string("ignored");
}

TEST(ActionKey, MapsInvokedKeysBackToEvents)
{
    const KeyCase cases[] = {
        {"default", 1, event::Click{}},
        {"action-0", 1, event::Action{0}},
        {"action-1", 2, event::Action{1}},
        {"action-3", 4, event::Action{3}},
        {"action-+1", 2, event::Action{1}},
        {"action-01", 2, event::Action{1}},
        {"action-" + std::string(20, '0') + "1", 2, event::Action{1}},
        // Not this notification's keys.
        {"action-2", 2, std::nullopt},
        {"action-", 2, std::nullopt},
        {"action-+", 2, std::nullopt},
        {"action--1", 2, std::nullopt},
        {"action- 1", 2, std::nullopt},
        {"action-1 ", 2, std::nullopt},
        {"action-1a", 2, std::nullopt},
        {"action-++1", 2, std::nullopt},
        {"action-" + std::string(20, '9'), 2, std::nullopt},
        {"Default", 1, std::nullopt},
        {"default ", 1, std::nullopt},
        {"action0", 1, std::nullopt},
        {"", 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(event_for_action_key(c.key, c.action_count)), describe(c.expected)) << "key: " << c.key;
}

TEST(ActionKey, TheReplyKeyIsOursOnlyWithAReplyButton)
{
    EXPECT_EQ(describe(event_for_action_key("inline-reply", 1, true)), "{\"event\":\"reply\"}\n");
    // Same key and count as above; only the third argument changes, and without a reply button the
    // key is ignored.
    EXPECT_EQ(describe(event_for_action_key("inline-reply", 1, false)), "ignored");
    EXPECT_EQ(describe(event_for_action_key("inline-reply ", 1, true)), "ignored");
    EXPECT_EQ(describe(event_for_action_key("action-0", 0, true)), "ignored");
    // The default key needs no button, so it stays a click even with no actions, where action-0 is
    // already out of range.
    EXPECT_EQ(describe(event_for_action_key("default", 0, true)), "{\"event\":\"click\"}\n");
}

}  // namespace
}  // namespace bridge

/*
 * Checks how leading options are taken off an argument array, one per call, with the name and
 * value split apart. Each table row gives the arguments, the options expected in order and the
 * arguments that must remain. The remaining tests look at what the output strings hold after a
 * call that finds no option or an option without a value.
 */
#include "system/Process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Option {
    std::string name;
    std::string value;
    // The defaulted comparison goes member by member and lets EXPECT_EQ compare whole vectors of
    // options.
    bool operator==(const Option&) const = default;
};

// Being in the same namespace as Option, this is found by GoogleTest, which then prints a mismatch
// as --name=value and not as raw bytes.
std::ostream& operator<<(std::ostream& stream, const Option& option)
{
    return stream << "--" << option.name << "=" << option.value;
}

// Copies the texts into a standard vector, which EXPECT_EQ can compare and print.
std::vector<std::string> contents(const kovStringArray& array)
{
    std::vector<std::string> texts;
    for (uint32 i = 0; i < array.GetCount(); ++i) texts.emplace_back(array[i]);
    return texts;
}

}  // namespace

TEST(kovNextOption, TakesTheLeadingOptionsOneAtATime)
{
    constexpr unsigned kAll = ~0u;  // the caller goes on until no option is left
    // The rows fix the edge cases. The first equals sign splits, so --a=b=c gives the name a and
    // the value b=c. A bare -- is removed and ends the options, so a --list after it stays an
    // argument. The first argument without two leading dashes, even an empty one, ends them too
    // but stays in place.
    static const struct {
        std::vector<const char*> args;
        unsigned maxCalls;  // the caller stops after this many options
        std::vector<Option> options;
        std::vector<std::string> left;
    } cases[] = {
        {{}, kAll, {}, {}},
        {{"--list"}, kAll, {{"list", ""}}, {}},
        {{"--monitor", "orders"}, kAll, {{"monitor", ""}}, {"orders"}},
        {{"--attrs", "--monitor", "a", "b"}, kAll, {{"attrs", ""}, {"monitor", ""}}, {"a", "b"}},
        {{"--monitor", "--attrs", "x"}, 1, {{"monitor", ""}}, {"--attrs", "x"}},
        {{"--a=b", "c"}, kAll, {{"a", "b"}}, {"c"}},
        {{"--a=b=c"}, kAll, {{"a", "b=c"}}, {}},
        {{"--a="}, kAll, {{"a", ""}}, {}},
        {{"--=v"}, kAll, {{"", "v"}}, {}},
        {{"---x"}, kAll, {{"-x", ""}}, {}},
        {{"--MONITOR"}, kAll, {{"MONITOR", ""}}, {}},
        {{"--", "--list"}, kAll, {}, {"--list"}},
        {{"--attrs", "--", "--list", "x"}, kAll, {{"attrs", ""}}, {"--list", "x"}},
        {{"-x", "--list"}, kAll, {}, {"-x", "--list"}},
        {{"orders", "--list"}, kAll, {}, {"orders", "--list"}},
        {{"", "--list"}, kAll, {}, {"", "--list"}},
        {{"--attrs", "orders", "--list"}, kAll, {{"attrs", ""}}, {"orders", "--list"}},
    };
    for (const auto& c : cases) {
        // Quotes around each argument keep an empty one visible in a failure message.
        std::string line;
        for (const char* arg : c.args) line += std::string("'") + arg + "' ";
        kovStringArray args;
        args.SetFromArgVec(static_cast<int>(c.args.size()), c.args.data());
        std::vector<Option> options;
        kovString name;
        kovString value;
        // The count is tested first, because a further call would already remove an option. With a
        // limit of 1, --attrs therefore stays in the array.
        while (options.size() < c.maxCalls && kovNextOption(args, name, value))
            options.push_back({name.c_str(), value.c_str()});
        EXPECT_EQ(options, c.options) << line;
        EXPECT_EQ(contents(args), c.left) << line;
    }
}

TEST(kovNextOption, NoOptionLeftChangesNothing)
{
    const char* const argv[] = {"orders", "--list"};
    kovStringArray args;
    args.SetFromArgVec(2, argv);
    // Preset texts reveal a call that clears or overwrites its outputs although it returns false.
    kovString name("kept");
    kovString value("kept too");
    EXPECT_FALSE(kovNextOption(args, name, value));
    EXPECT_STREQ(name.c_str(), "kept");
    EXPECT_STREQ(value.c_str(), "kept too");
    EXPECT_EQ(contents(args), (std::vector<std::string>{"orders", "--list"}));
}

TEST(kovNextOption, OptionWithoutValueEmptiesAPreviousValue)
{
    const char* const argv[] = {"--a=1", "--b"};
    kovStringArray args;
    args.SetFromArgVec(2, argv);
    kovString name;
    kovString value;
    ASSERT_TRUE(kovNextOption(args, name, value));
    EXPECT_STREQ(value.c_str(), "1");
    // The same value string is passed again on purpose: it still holds 1 from the first call and
    // must come back empty.
    ASSERT_TRUE(kovNextOption(args, name, value));
    EXPECT_STREQ(name.c_str(), "b");
    EXPECT_STREQ(value.c_str(), "");
}

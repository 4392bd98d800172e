// Reading the examples out of the documents: an example missed here would never be run.

#include "tests/docs/DocumentedExamples.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(ShellWords, SplitLikeTheShellUpToAComment)
{
    static const struct {
        const char* line;
        Lines words;
    } cases[] = {
        {"vesk-watch --list", {"vesk-watch", "--list"}},
        {"  vesk-watch   'orders.*'\tprices  # monitor", {"vesk-watch", "orders.*", "prices"}},
        {"vesk-publish --attr='Note:a b' x", {"vesk-publish", "--attr=Note:a b", "x"}},
        {"vesk-publish \"--attr=Q:\\\"\\x\" x", {"vesk-publish", "--attr=Q:\"\\x", "x"}},
        {"vesk-watch a\\ b c#d", {"vesk-watch", "a b", "c#d"}},
        {"# only a comment", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Lines words;
        for (const ShellWord& word : ShellWords(c.line)) words.push_back(word.text);
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(ShellWords, KnowWhereEachWordStandsAndWhetherTheShellWouldExpandIt)
{
    std::vector<ShellWord> words = ShellWords("A=1 vesk-watch orders.* 'prices.*' x\\*");
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[1].begin, 4u);
    EXPECT_EQ(words[1].end, 14u);
    EXPECT_EQ(ProgramIndex(words), 1u);
    EXPECT_FALSE(words[1].hasUnquotedGlob);
    EXPECT_TRUE(words[2].hasUnquotedGlob);
    EXPECT_FALSE(words[3].hasUnquotedGlob);
    EXPECT_FALSE(words[4].hasUnquotedGlob);
}

TEST(IsExampleCommand, TakesTheProgramsAfterAssignmentsAndNothingElse)
{
    static const struct {
        const char* line;
        bool isExample;
    } cases[] = {
        {"vesk-watch --list", true},
        {"vesk-publish --count=1 x", true},
        {"VESK_DAEMON=nats://bus1:4222 KOV_TRACE=all vesk-watch --list", true},
        {"vesk-watch <channel>", false},
        {"vesk-publish --id=<id-prefix> orders.new", false},
        {"vesk-publish [--count=N] <channel> [<channel> ...]", false},
        {"<orders.*> EVENT: channel='orders.new' event-id='orders.new-1'", false},
        {"scripts/demo 'orders.>'", false},
        {"vesk-watcher --list", false},
        {"Subscriptions done, processing events", false},
        {"VESK_DAEMON=nats://bus1:4222", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsExampleCommand(c.line), c.isExample) << c.line;
}

TEST(MarkdownExamples, ComeFromIndentedAndFencedBlocksOnly)
{
    const std::string text =
        "# vesk-watch\n"
        "\n"
        "    vesk-watch --help       # the syntax\n"
        "    Connecting to daemon... OK\n"
        "\n"
        "    vesk-watch --list\n"
        "Some text that names\n"
        "    vesk-watch in a paragraph's continuation\n"
        "| `VESK_DAEMON` | vesk-watch --list in a table |\n"
        "- a list item\n"
        "  vesk-publish --count=1 not-code\n"
        "\n"
        "```sh\n"
        "vesk-publish --count=1 fenced\n"
        "```\n"
        "vesk-watch --list outside any block\n";
    EXPECT_EQ(MarkdownExamples(text), (Lines{"vesk-watch --help       # the syntax", "vesk-watch --list",
                                             "vesk-publish --count=1 fenced"}));
}

TEST(ManPageExamples, ComeFromTheNoFillBlocksOfTheExamplesSection)
{
    const std::string text =
        ".SH SYNOPSIS\n"
        ".nf\n"
        "vesk-watch \\-\\-synopsis\n"
        ".fi\n"
        ".SH EXAMPLES\n"
        "vesk-watch \\-\\-in-text\n"
        ".nf\n"
        "vesk-watch \\-\\-list\n"
        ".RS 4\n"
        "VESK_DAEMON=nats://bus1:4222 vesk-watch 'prices.>'\n"
        ".fi\n"
        "Then:\n"
        ".nf\n"
        "vesk-publish \\-\\-count=1 x\n"
        ".fi\n"
        ".SH SEE ALSO\n"
        ".nf\n"
        "vesk-watch \\-\\-see-also\n"
        ".fi\n";
    EXPECT_EQ(ManPageExamples(text),
              (Lines{"vesk-watch --list", "VESK_DAEMON=nats://bus1:4222 vesk-watch 'prices.>'",
                     "vesk-publish --count=1 x"}));
}

// The README's text from the line `heading` to the next heading of its level or above; "" when
// it has no such line.
std::string ReadmeSection(const std::string& heading)
{
    std::ifstream file(PROJECT_SOURCE_DIR "/README.md");
    EXPECT_TRUE(file) << "cannot read README.md";
    const size_t level = heading.find(' ');  // its number of #
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        const size_t hashes = line.find_first_not_of('#');
        const bool isHeading = hashes != 0 && hashes != std::string::npos && line[hashes] == ' ';
        if (inside && isHeading && hashes <= level) break;
        inside = inside || line == heading;
        if (inside) section += line + "\n";
    }
    return section;
}

TEST(Readme, NamesEachBusBeforeItsFirstSection)
{
    const std::string readme = ReadmeSection("# vesk-watch");
    const std::string opening = readme.substr(0, readme.find("\n## "));
    ASSERT_NE(opening, "");
    for (const char* bus : {"NATS", "Redis", "MQTT"}) EXPECT_NE(opening.find(bus), std::string::npos) << bus;
}

TEST(Readme, SetsUpWithTwoCommandsTheDemoAndTheTests)
{
    const std::string setUp = ReadmeSection("## Set-up on a fresh Debian 12 machine");
    ASSERT_NE(setUp, "");
    Lines commands;
    std::istringstream lines(setUp);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
    }
    EXPECT_EQ(commands, (Lines{"scripts/demo", "scripts/test"}));
}

TEST(Readme, GivesAQuickStartForEachBus)
{
    const std::string quickStart = ReadmeSection("## Quick start");
    for (const char* bus : {"### NATS", "### Redis", "### MQTT"})
        EXPECT_NE(quickStart.find(std::string("\n") + bus + "\n"), std::string::npos) << bus;
}

}  // namespace

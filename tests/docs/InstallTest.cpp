// Installing like a Unix tool: `cmake --install` of this build, and the manual pages that the
// build makes, with the project's version, as man and groff read them (scripts/install-deps
// installs both; a machine without them skips those).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ChildProcess.h"

namespace {

const struct {
    const char* path;     // in the build, made from the project's page of that path
    const char* title;    // as the rendered page's header shows it
    const char* program;  // with its version, as the rendered page's footer shows it
    const char* installed;  // compressed
} kManualPages[] = {
    {"watch/vesk-watch.1", "VESK-WATCH(1)", "vesk-watch " VESK_VERSION, "share/man/man1/vesk-watch.1.gz"},
    {"tools/vesk-publish.1", "VESK-PUBLISH(1)", "vesk-publish " VESK_VERSION, "share/man/man1/vesk-publish.1.gz"},
};

std::string BuiltFile(const char* path)
{
    return std::string(PROJECT_BINARY_DIR) + "/" + path;
}

std::string Contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> FilesUnder(const std::string& dir)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(dir).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Whether `program` can be run at all: ChildProcess reports 127 when it is not in PATH.
bool IsInstalled(const std::string& program)
{
    return RunProgram({program, "--version"}).exitCode != 127;
}

TEST(Install, PutsBothProgramsTheirManualPagesCompletionAndDocumentationUnderThePrefix)
{
    TempDir prefix;
    RunResult install =
        RunProgram({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", prefix.Path()});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    EXPECT_EQ(FilesUnder(prefix.Path()),
              (std::vector<std::string>{"bin/vesk-publish", "bin/vesk-watch",
                                        "share/bash-completion/completions/vesk-publish",
                                        "share/bash-completion/completions/vesk-watch",
                                        "share/doc/vesk-watch/README.md", "share/doc/vesk-watch/copyright",
                                        "share/man/man1/vesk-publish.1.gz", "share/man/man1/vesk-watch.1.gz"}));
    static const struct {
        const char* program;
        const char* banner;
    } programs[] = {
        {"vesk-watch", "VESK Event Watch Utility - vesk-watch "},
        {"vesk-publish", "VESK Event Publisher - vesk-publish "},
    };
    for (const auto& p : programs) {
        RunResult help = RunProgram({prefix.Path() + "/bin/" + p.program, "--help"});
        EXPECT_EQ(help.exitCode, 0) << p.program << ": " << help.err;
        EXPECT_EQ(help.out.rfind(p.banner, 0), 0u) << p.program << ":\n" << help.out;
    }
    for (const auto& page : kManualPages)
        EXPECT_EQ(Contents(prefix.Path() + "/" + page.installed), Contents(BuiltFile(page.path) + ".gz")) << page.installed;
}

TEST(ManualPages, GroffFindsNothingToWarnAbout)
{
    if (!IsInstalled("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    for (const auto& page : kManualPages) {
        RunResult render = RunProgram({"groff", "-man", "-Tutf8", "-ww", "-z", BuiltFile(page.path)});
        EXPECT_EQ(render.exitCode, 0) << page.path;
        EXPECT_EQ(render.err, "") << page.path;
    }
}

TEST(ManualPages, ManShowsEachPage)
{
    if (!IsInstalled("man")) GTEST_SKIP() << "man is not installed (Debian package man-db)";
    for (const auto& page : kManualPages) {
        RunResult shown = RunProgram({"man", "-l", BuiltFile(page.path)});
        EXPECT_EQ(shown.exitCode, 0) << page.path << ": " << shown.err;
        EXPECT_EQ(shown.out.rfind(page.title, 0), 0u) << page.path << ":\n" << shown.out;
        EXPECT_NE(shown.out.find(page.program), std::string::npos) << page.path << ":\n" << shown.out;
    }
}

}  // namespace

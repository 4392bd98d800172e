// The Debian package as a user gets it: what dpkg-deb reads in it, and the programs, manual
// pages and completion unpacked with `dpkg -x` and run from there. The test package_build
// makes the package of this build (cpack) before any of these runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NatsServer.h"

namespace {

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Architecture()
{
    return Trimmed(RunProgram({"dpkg", "--print-architecture"}).out);
}

std::string PackagePath()
{
    return PACKAGE_DIR "/vesk-watch_" PROJECT_VERSION "_" + Architecture() + ".deb";
}

std::string Field(const std::string& name)
{
    const RunResult r = RunProgram({"dpkg-deb", "--field", PackagePath(), name});
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    return Trimmed(r.out);
}

// One line of `dpkg-deb --contents`: "-rw-r--r-- root/root 2728 2026-12-18 21:18 ./usr/...".
struct Entry {
    std::string mode;
    std::string owner;
    std::string target;  // where a symbolic link points
};

std::map<std::string, Entry> Contents()
{
    const RunResult r = RunProgram({"dpkg-deb", "--contents", PackagePath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, Entry> entries;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Entry entry;
        std::string size, date, time, path, arrow;
        fields >> entry.mode >> entry.owner >> size >> date >> time >> path >> arrow >> entry.target;
        entries[path] = entry;
    }
    return entries;
}

// The package unpacked with `dpkg -x` into a directory of its own, as apt would lay it under /.
class Unpacked {
public:
    Unpacked()
    {
        const RunResult r = RunProgram({"dpkg", "-x", PackagePath(), m_root.Path()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    std::string Path(const std::string& path) const { return m_root.Path() + path; }

private:
    TempDir m_root;
};

TEST(Package, IsNamedAfterTheProjectsVersionAndTheMachinesArchitecture)
{
    EXPECT_TRUE(std::filesystem::is_regular_file(PackagePath())) << PackagePath();
}

TEST(Package, ItsControlFieldsDescribeIt)
{
    const struct {
        const char* field;
        std::string value;
    } fields[] = {
        {"Package", "vesk-watch"},
        {"Version", PROJECT_VERSION},
        {"Architecture", Architecture()},
        {"Section", "net"},
        {"Priority", "optional"},
        {"Recommends", "nats-server"},
        {"Maintainer", "vesk-watch developers <dev@vesk.invalid>"},
        {"Homepage", ""},
    };
    for (const auto& f : fields) EXPECT_EQ(Field(f.field), f.value) << f.field;

    const std::string description = Field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')), "event watch utility of the VESK message bus");
    EXPECT_NE(description.find("\n vesk-publish, its companion,"), std::string::npos) << description;
}

// Whether `package` is the library package `stem` with its soname's version: libnats3.4 of
// libnats, libstdc++6 of libstdc++.
bool IsLibraryPackage(const std::string& package, const std::string& stem)
{
    return package.size() > stem.size() && package.compare(0, stem.size(), stem) == 0 &&
           package.find_first_not_of("0123456789.", stem.size()) == std::string::npos;
}

TEST(Package, DependsOnTheLibrariesThatTheProgramsLoadWithTheirVersions)
{
    // dpkg-shlibdeps names each library package with the least version that the programs need:
    // "libc6 (>= 2.34), libgcc-s1 (>= 3.0), ...". The README's "Install the package" lists those
    // of a plain build; a sanitizer build loads the sanitizer's runtime instead of jemalloc.
    static const struct {
        const char* stem;
        const char* sanitize;  // the builds that load it: "" plain, "address", "thread", "*" all
    } kLibraries[] = {
        {"libc", "*"},          {"libgcc-s", "*"},        {"libhiredis", "*"}, {"libicu", "*"},
        {"libmosquitto", "*"},  {"libnats", "*"},         {"libssl", "*"},     {"libstdc++", "*"},
        {"libjemalloc", ""},    {"libasan", "address"},   {"libubsan", "address"}, {"libtsan", "thread"},
    };
    const std::string sanitize = VESK_SANITIZE;
    const std::string depends = Field("Depends");
    std::vector<std::string> packages;
    std::istringstream entries(depends);
    for (std::string entry; std::getline(entries, entry, ',');) {
        entry = Trimmed(entry);
        const size_t blank = entry.find(' ');
        packages.push_back(entry.substr(0, blank));
        const std::string version = blank == std::string::npos ? "" : entry.substr(blank);
        const bool versioned = version.rfind(" (>= ", 0) == 0 && version.size() > 6 &&
                               std::isdigit(static_cast<unsigned char>(version[5])) && version.back() == ')';
        // Debian's libasan8 declares no versions that dpkg-shlibdeps could require.
        EXPECT_TRUE(versioned || IsLibraryPackage(packages.back(), "libasan")) << entry << " in: " << depends;
    }
    size_t expected = 0;
    for (const auto& library : kLibraries) {
        if (std::string(library.sanitize) != "*" && library.sanitize != sanitize) continue;
        ++expected;
        const bool named = std::any_of(packages.begin(), packages.end(),
                                       [&](const std::string& package) { return IsLibraryPackage(package, library.stem); });
        EXPECT_TRUE(named) << library.stem << " in: " << depends;
    }
    EXPECT_EQ(packages.size(), expected) << depends;
}

TEST(Package, HoldsEachExpectedFileWithItsModeAndOnlyDirectoriesBesideThemAllOwnedByRoot)
{
    static const struct {
        const char* path;
        const char* mode;
        const char* target;  // of a symbolic link
    } files[] = {
        {"./usr/bin/vesk-publish", "-rwxr-xr-x", ""},
        {"./usr/bin/vesk-watch", "-rwxr-xr-x", ""},
        {"./usr/share/bash-completion/completions/vesk-publish", "lrwxrwxrwx", "vesk-watch"},
        {"./usr/share/bash-completion/completions/vesk-watch", "-rw-r--r--", ""},
        {"./usr/share/doc/vesk-watch/README.md", "-rw-r--r--", ""},
        {"./usr/share/doc/vesk-watch/copyright", "-rw-r--r--", ""},
        {"./usr/share/man/man1/vesk-publish.1.gz", "-rw-r--r--", ""},
        {"./usr/share/man/man1/vesk-watch.1.gz", "-rw-r--r--", ""},
    };
    std::map<std::string, Entry> contents = Contents();
    for (const auto& f : files) {
        const Entry& entry = contents[f.path];
        EXPECT_EQ(entry.mode, f.mode) << f.path;
        EXPECT_EQ(entry.target, f.target) << f.path;
    }
    for (const auto& [path, entry] : contents) {
        EXPECT_EQ(entry.owner, "root/root") << path;
        const bool expected = std::any_of(std::begin(files), std::end(files), [&](const auto& f) { return path == f.path; });
        if (!expected) {
            EXPECT_EQ(entry.mode, "drwxr-xr-x") << path << ": neither an expected file nor a directory";
        }
    }
}

TEST(Package, HasNoMaintainerScriptsSoRemovingItRemovesExactlyItsFiles)
{
    TempDir control;
    const RunResult r = RunProgram({"dpkg-deb", "--control", PackagePath(), control.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> members;
    for (const auto& entry : std::filesystem::directory_iterator(control.Path()))
        members.push_back(entry.path().filename().string());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"control", "md5sums"}));
}

TEST(Package, ProgramsAreStripped)
{
    Unpacked root;
    for (const char* program : {"/usr/bin/vesk-watch", "/usr/bin/vesk-publish"}) {
        const RunResult r = RunProgram({"file", "--brief", root.Path(program)});
        EXPECT_NE(r.out.find(", stripped"), std::string::npos) << program << ": " << r.out;
    }
}

TEST(Package, ManualPagesAreTheBuiltPagesCompressedWithoutNameOrTimeStamp)
{
    static const struct {
        const char* installed;
        const char* built;  // with the project's version in it
    } pages[] = {
        {"/usr/share/man/man1/vesk-watch.1.gz", "watch/vesk-watch.1"},
        {"/usr/share/man/man1/vesk-publish.1.gz", "tools/vesk-publish.1"},
    };
    Unpacked root;
    for (const auto& p : pages) {
        const std::string compressed = ReadFile(root.Path(p.installed));
        ASSERT_GE(compressed.size(), 10u) << p.installed;
        // The gzip header (RFC 1952): magic 1f 8b, flags (FNAME 0x08: an original name follows),
        // then four bytes of modification time, 0 when none is stored.
        EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b") << p.installed;
        EXPECT_EQ(compressed[3] & 0x08, 0) << p.installed << " stores a file name";
        EXPECT_EQ(compressed.substr(4, 4), std::string(4, '\0')) << p.installed << " stores a time stamp";

        const RunResult page = RunProgram({"gzip", "-dc", root.Path(p.installed)});
        EXPECT_EQ(page.exitCode, 0) << p.installed << ": " << page.err;
        EXPECT_EQ(page.out, ReadFile(std::string(PROJECT_BINARY_DIR "/") + p.built)) << p.installed;
    }
}

TEST(Package, UnpackedProgramsShowTheirHelpAndListTheChannelsOfAPrivateDaemon)
{
    Unpacked root;
    static const struct {
        const char* program;
        const char* banner;
    } programs[] = {
        {"/usr/bin/vesk-watch", "VESK Event Watch Utility - vesk-watch " PROJECT_VERSION "\n"},
        {"/usr/bin/vesk-publish", "VESK Event Publisher - vesk-publish " PROJECT_VERSION "\n"},
    };
    for (const auto& p : programs) {
        const RunResult help = RunProgram({root.Path(p.program), "--help"});
        EXPECT_EQ(help.exitCode, 0) << p.program << ": " << help.err;
        EXPECT_EQ(help.out.rfind(p.banner, 0), 0u) << p.program << ":\n" << help.out;
    }

    NatsServer server;
    const std::vector<std::string> env = {"VESK_DAEMON=" + server.Url()};
    ChildProcess watcher({root.Path("/usr/bin/vesk-watch"), "orders.*"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done")) << watcher.Stderr();
    ChildProcess publisher({root.Path("/usr/bin/vesk-publish"), "orders.new"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("<orders.*> PUBLISHER STATE: Connected\n")) << watcher.Stdout();

    const RunResult list = RunProgram({root.Path("/usr/bin/vesk-watch"), "--list"}, env);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("Found 2 channels in daemon\n> orders.*\n> orders.new\nDone\n"), std::string::npos)
        << list.out;
}

TEST(Package, BashCompletionLoadsTheCompletionOfEitherProgramFromThePackage)
{
    const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";
    if (!std::filesystem::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
    Unpacked root;
    TempDir home;  // no completions of the user's own
    // bash-completion loads a command's completion on its first Tab: __load_completion.
    const RunResult r = RunProgram(
        {"bash", "--norc", "--noprofile", "-c",
         std::string("source ") + kBashCompletion +
             " && __load_completion vesk-publish && __load_completion vesk-watch && complete -p vesk-watch vesk-publish"},
        {"XDG_DATA_DIRS=" + root.Path("/usr/share"), "BASH_COMPLETION_USER_DIR=" + home.Path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _vesk_watch vesk-watch\ncomplete -F _vesk_publish vesk-publish\n");
}

TEST(Package, ProgramsCarryDebiansHardening)
{
    if (!VESK_HARDEN) GTEST_SKIP() << "a build without VESK_HARDEN (a sanitizer build)";
    if (RunProgram({"lintian", "--version"}).exitCode == 127) GTEST_SKIP() << "lintian is not installed";
    // Informational tags, which the test below lets pass: fortified C library calls, relocations
    // read-only and bound at start, a position-independent program.
    const RunResult r = RunProgram({"lintian", "--display-info", "--tags",
                                    "hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie",
                                    PackagePath()},
                                   {}, 120);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << r.out;
}

TEST(Package, LintianFindsNoErrorOrWarning)
{
    if (RunProgram({"lintian", "--version"}).exitCode == 127) GTEST_SKIP() << "lintian is not installed";
    // no-changelog: the package is built from the project's own tree (a native package), and the
    // project keeps no changelog: its history is its git log, and an entry made up at build
    // time would tell its reader nothing.
    const RunResult r = RunProgram({"lintian", "--fail-on", "error,warning", "--suppress-tags", "no-changelog",
                                    PackagePath()},
                                   {}, 120);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << r.out;
}

}  // namespace

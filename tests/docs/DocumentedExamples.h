#pragma once

// The command lines that the README and the manual pages show, as a reader would copy them.

#include <cstddef>
#include <string>
#include <vector>

// One word of a command line as the shell splits it.
struct ShellWord {
    std::string text;  // quotes and backslashes removed
    size_t begin;      // where it stands in the line
    size_t end;
    bool hasUnquotedGlob;  // a * ? or [ that the shell would expand against the directory
};

// The words of `line` up to a comment, for a line without expansions or operators; the real
// shell still runs the example, this only reads it.
std::vector<ShellWord> ShellWords(const std::string& line);

// The position of the program in `words`, after the NAME=value assignments; words.size() if none.
size_t ProgramIndex(const std::vector<ShellWord>& words);

// True when `line` runs vesk-watch or vesk-publish and holds no placeholder such as <channel>.
bool IsExampleCommand(const std::string& line);

// The example commands of a Markdown text: in indented and in fenced code blocks.
std::vector<std::string> MarkdownExamples(const std::string& text);

// The example commands of a manual page: the lines between .nf and .fi in its EXAMPLES
// section, with \- read as the hyphen that a reader sees.
std::vector<std::string> ManPageExamples(const std::string& text);

struct DocumentedExample {
    std::string document;  // path in the project, "README.md"
    std::string command;   // the line as shown, comment included
};

// Every example of the README and of both manual pages, read from `projectDir`; a document
// that cannot be read fails the running test.
std::vector<DocumentedExample> ProjectExamples(const std::string& projectDir);

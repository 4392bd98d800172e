/*
 * Pulls the runnable example commands out of documentation text. ProjectExamples reads each
 * document and hands it to the Markdown or the manual-page scanner. Both walk the text line by
 * line, track whether they are inside an example block, and keep the lines there that
 * IsExampleCommand accepts. That test rests on ShellWords, a small imitation of the shell's word
 * splitting, and on ProgramIndex, which skips leading assignments.
 */
#include "tests/docs/DocumentedExamples.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char* const kPrograms[] = {"vesk-watch", "vesk-publish"};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool isBlank(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A digit is refused only as the opening character: A1=x counts as an assignment, 1A=x does not.
bool isNameCharacter(char c, bool first)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// NAME=value, as the shell takes a word before the command.
bool isAssignment(const std::string& word)
{
    size_t equals = word.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    for (size_t i = 0; i < equals; ++i) {
        if (!isNameCharacter(word[i], i == 0)) return false;
    }
    return true;
}

// A word in angle brackets, such as <channel>, that the reader replaces.
bool hasPlaceholder(const std::string& line)
{
    for (size_t open = line.find('<'); open != std::string::npos; open = line.find('<', open + 1)) {
        // Only letters, _ and - may stand between the brackets, the first of them a letter, so a
        // redirection such as "< file" is no placeholder, and neither is <demo.>.
        size_t close = open + 1;
        bool isWord = close < line.size() && std::isalpha(static_cast<unsigned char>(line[close]));
        while (close < line.size() && (std::isalpha(static_cast<unsigned char>(line[close])) ||
                                       line[close] == '_' || line[close] == '-'))
            ++close;
        if (isWord && close < line.size() && line[close] == '>') return true;
    }
    return false;
}

std::string unescapedManText(const std::string& line)
{
    std::string text;
    for (size_t at = 0; at < line.size(); ++at) {
        // Stepping over the backslash leaves the hyphen to be copied, so \-d becomes -d; other
        // escapes stay as written.
        if (line.compare(at, 2, "\\-") == 0) ++at;
        text += line[at];
    }
    return text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    // The failure is non-fatal: the caller goes on, with an empty text when the file could not be
    // opened.
    if (!in) ADD_FAILURE() << "cannot read " << path;
    return text.str();
}

}  // namespace

std::vector<ShellWord> ShellWords(const std::string& line)
{
    std::vector<ShellWord> words;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // A # starts a comment only here, where a word would begin; in a#b it is ordinary text.
        if (at == line.size() || line[at] == '#') break;
        // Quotes join a word rather than end it, while begin and end count in the original line:
        // 'a b'c at the start of a line gives the text "a bc" with begin 0 and end 6, one past its
        // last character.
        ShellWord word{"", at, at, false};
        char quote = 0;
        for (; at < line.size(); ++at) {
            char c = line[at];
            if (quote == '\'' && c == '\'') {
                quote = 0;
            } else if (quote == '\'') {
                word.text += c;
            } else if (quote == '"' && c == '\\' && at + 1 < line.size() &&
                       std::strchr("$`\"\\", line[at + 1])) {
                // Inside double quotes a backslash escapes only what would be special there.
                word.text += line[++at];
            } else if (quote == '"' && c == '"') {
                quote = 0;
            } else if (quote == '"') {
                word.text += c;
            } else if (c == '\\' && at + 1 < line.size()) {
                word.text += line[++at];
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == ' ' || c == '\t') {
                break;
            } else {
                // Reached only for characters neither quoted nor escaped, so demo.* sets the flag
                // while 'demo.*' and demo.\* do not.
                word.hasUnquotedGlob = word.hasUnquotedGlob || c == '*' || c == '?' || c == '[';
                word.text += c;
            }
        }
        word.end = at;
        words.push_back(word);
    }
    return words;
}

size_t ProgramIndex(const std::vector<ShellWord>& words)
{
    size_t index = 0;
    while (index < words.size() && isAssignment(words[index].text)) ++index;
    return index;
}

bool IsExampleCommand(const std::string& line)
{
    std::vector<ShellWord> words = ShellWords(line);
    size_t program = ProgramIndex(words);
    // The bounds test must come before words[program] is read: a blank line, a comment or bare
    // assignments leave no program word.
    if (program == words.size() || hasPlaceholder(line)) return false;
    for (const char* name : kPrograms) {
        if (words[program].text == name) return true;
    }
    return false;
}

std::vector<std::string> MarkdownExamples(const std::string& text)
{
    std::vector<std::string> examples;
    bool inFence = false;
    bool inIndentedBlock = false;
    bool afterBlank = true;  // an indented block cannot interrupt a paragraph
    for (const std::string& line : lines(text)) {
        std::string code;
        // A fence line only flips the state. Its code stays empty, as it does for ordinary
        // paragraphs, and IsExampleCommand turns an empty line down.
        if (trimmed(line).rfind("```", 0) == 0) {
            inFence = !inFence;
        } else if (inFence) {
            code = line;
        } else if (!isBlank(line)) {
            // Four leading spaces count only after a blank line or another line of the block.
            // Blank lines skip this branch and leave the flag as it was, so a block continues
            // across them.
            inIndentedBlock = line.rfind("    ", 0) == 0 && (inIndentedBlock || afterBlank);
            if (inIndentedBlock) code = line;
        }
        afterBlank = isBlank(line);
        if (IsExampleCommand(code)) examples.push_back(trimmed(code));
    }
    return examples;
}

std::vector<std::string> ManPageExamples(const std::string& text)
{
    std::vector<std::string> examples;
    bool inExamples = false;
    bool inNoFill = false;
    for (const std::string& line : lines(text)) {
        // Each heading decides afresh, so the next .SH ends the section. The title must be exactly
        // EXAMPLES once surrounding blanks are trimmed.
        if (line.rfind(".SH", 0) == 0) {
            inExamples = trimmed(line.substr(3)) == "EXAMPLES";
        } else if (line.rfind(".nf", 0) == 0) {
            inNoFill = true;
        } else if (line.rfind(".fi", 0) == 0) {
            inNoFill = false;
        } else if (inExamples && inNoFill) {
            std::string command = unescapedManText(line);
            if (IsExampleCommand(command)) examples.push_back(trimmed(command));
        }
    }
    return examples;
}

std::vector<DocumentedExample> ProjectExamples(const std::string& projectDir)
{
    // The path is relative to projectDir and also becomes the document name in the result;
    // isManPage picks the scanner.
    static const struct {
        const char* path;
        bool isManPage;
    } documents[] = {
        {"README.md", false},
        {"watch/vesk-watch.1", true},
        {"tools/vesk-publish.1", true},
    };
    std::vector<DocumentedExample> examples;
    for (const auto& document : documents) {
        std::string text = readFile(projectDir + "/" + document.path);
        for (const std::string& command : document.isManPage ? ManPageExamples(text) : MarkdownExamples(text))
            examples.push_back({document.path, command});
    }
    return examples;
}

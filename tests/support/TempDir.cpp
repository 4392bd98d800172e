/*
 * Creates a uniquely named directory, writes and reads whole files in it and removes it at the
 * end. An empty path marks a directory that could not be created, which the daemon classes check
 * before they start anything.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir(const std::string& owner)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("vesk-" + owner + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory: " << std::strerror(errno);
        return;
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) std::filesystem::remove_all(m_path);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const
{
    const std::string path = m_path + "/" + name;
    // Opening truncates, so writing the same name again replaces the old text.
    std::ofstream file(path);
    file << text;
    EXPECT_TRUE(file.good()) << "cannot write " << path;
    return path;
}

std::string TempDir::Read(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

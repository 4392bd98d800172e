#pragma once

#include <string>

// A private temporary directory for one test's files, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }

    // Writes `text` into the file `name` of the directory and returns the file's path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

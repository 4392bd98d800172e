#pragma once

#include <string>

// A private temporary directory for one test's files, or a daemon's, removed with everything
// in it. `owner` goes into its name: vesk-<owner>-XXXXXX.
class TempDir {
public:
    explicit TempDir(const std::string& owner = "faults");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }

    // Writes `text` into the file `name` of the directory and returns the file's path.
    std::string Write(const std::string& name, const std::string& text) const;

    // The text of the file at `path`, "" when there is none.
    static std::string Read(const std::string& path);

private:
    std::string m_path;
};

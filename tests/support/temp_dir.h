// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class TempDir {
  public:
    // The time stamp sets folders of different processes apart, the counter those made within one
    // process. create_directory returns false when the folder already exists, so the loop then
    // tries the next counter value; other failures throw.
    TempDir() {
        static std::atomic<int> counter{0};
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base /
                    ("carryover-test-" + std::to_string(Stamp()) + "-" + std::to_string(counter++));
            if (std::filesystem::create_directory(path_))
                break;
        }
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which in a destructor
        // would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, while the first object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    static long long Stamp() {
        return static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count() %
                                      1000000007);
    }
    std::filesystem::path path_;
};

// Replaces any earlier content; binary mode keeps "\n" as one byte.
inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Helpers of the imaging tests: temporary files, the independent tools, and
// readers of the TIFF directory and JPEG markers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kvmgr::testing {

// A file that lives as long as the object.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes, const char* suffix = "") {
        char name[] = "/tmp/zq_imagingXXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = std::string(name) + suffix;
        std::filesystem::rename(name, path_);
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Standard output of a command, and its exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        const int rc = ::pclose(p);
        if (status) *status = rc;
    } else if (status) {
        *status = -1;
    }
    return out;
}

inline bool toolPresent(const char* tool) {
    int status = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct TiffEntry {
    uint16_t tag, type;
    uint32_t count, value;
    friend bool operator==(const TiffEntry&, const TiffEntry&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const TiffEntry& e) {
    return os << "{" << e.tag << ", " << e.type << ", " << e.count << ", " << e.value << "}";
}

// The entries of the directory at 48 (SHORT single values from the low bytes).
inline std::vector<TiffEntry> directory(const uint8_t* tiff) {
    std::vector<TiffEntry> out;
    const uint16_t n = le16(tiff + 48);
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = tiff + 50 + 12 * i;
        const uint16_t type = le16(e + 2);
        const uint32_t count = le32(e + 4);
        out.push_back({le16(e), type, count, type == 3 && count == 1 ? le16(e + 8) : le32(e + 8)});
    }
    return out;
}
inline uint32_t entryValue(const uint8_t* tiff, uint16_t tag) {
    for (const TiffEntry& e : directory(tiff))
        if (e.tag == tag) return e.value;
    return ~0u;
}

// The segments of a JPEG stream up to the start of scan: marker and payload
// (after the two length bytes).
struct Segment {
    uint8_t marker;
    std::vector<uint8_t> payload;
};
inline std::vector<Segment> segments(const uint8_t* s, std::size_t length) {
    std::vector<Segment> out;
    std::size_t i = 2;  // after SOI
    while (i + 4 <= length && s[i] == 0xFF) {
        const uint8_t marker = s[i + 1];
        const std::size_t n = static_cast<std::size_t>(s[i + 2] << 8 | s[i + 3]);
        if (i + 2 + n > length) break;
        out.push_back({marker, std::vector<uint8_t>(s + i + 4, s + i + 2 + n)});
        if (marker == 0xDA) break;
        i += 2 + n;
    }
    return out;
}

// Zigzag position k holds natural coefficient kZigzag[k].
inline constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quantisation table `id` of the stream in natural order, empty when missing.
inline std::vector<int> quantTable(const uint8_t* s, std::size_t length, int id) {
    for (const Segment& seg : segments(s, length)) {
        if (seg.marker != 0xDB) continue;
        for (std::size_t i = 0; i + 65 <= seg.payload.size(); i += 65) {
            if ((seg.payload[i] & 0x0F) != id) continue;
            std::vector<int> natural(64);
            for (int k = 0; k < 64; ++k) natural[kZigzag[k]] = seg.payload[i + 1 + k];
            return natural;
        }
    }
    return {};
}

}  // namespace kvmgr::testing

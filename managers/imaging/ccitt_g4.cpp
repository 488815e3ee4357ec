#include "managers/imaging/ccitt_g4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kvmgr {

namespace {

constexpr uint32_t kRoomSlack = 2048;  // bytes kept free before each line is coded

struct Code {
    uint16_t bits;
    uint8_t length;
};

// T.4 terminating codes, run lengths 0 to 63.
constexpr Code kWhiteTerminating[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
constexpr Code kBlackTerminating[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};
// Make-up codes for 64 × (i + 1), i = 0 to 26 (64 to 1728).
constexpr Code kWhiteMakeUp[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8}, {0x68, 8},
    {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9},
    {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
constexpr Code kBlackMakeUp[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
// Extended make-up codes of both colours, 1792 to 2560.
constexpr Code kExtendedMakeUp[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};
constexpr uint32_t kLongestMakeUp = 2560;
constexpr uint32_t kFirstExtendedMakeUp = 1792;

constexpr Code kPass{0x1, 4};
constexpr Code kHorizontal{0x1, 3};
// Vertical codes for a1 − b1 = −3 to 3.
constexpr Code kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7}};
constexpr Code kEndOfLine{0x001, 12};

// Packs codes most significant bit first; never writes at or past `end`.
class BitWriter {
public:
    BitWriter(uint8_t* begin, uint8_t* end) : begin_(begin), out_(begin), end_(end) {}
    void put(Code c) { put(c.bits, c.length); }
    void put(uint32_t bits, unsigned length) {
        acc_ = acc_ << length | bits;
        count_ += length;
        if (count_ >= 32) {
            count_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> count_);
            if (end_ - out_ >= 4) {
                out_[0] = static_cast<uint8_t>(word >> 24);
                out_[1] = static_cast<uint8_t>(word >> 16);
                out_[2] = static_cast<uint8_t>(word >> 8);
                out_[3] = static_cast<uint8_t>(word);
                out_ += 4;
            } else {
                overflow_ = true;
            }
        }
    }
    // Pads the last byte with zero bits.
    void finish() {
        while (count_ > 0) {
            const unsigned take = count_ >= 8 ? 8 : count_;
            const uint8_t byte = static_cast<uint8_t>((acc_ >> (count_ - take)) << (8 - take));
            count_ -= take;
            if (out_ < end_) *out_++ = byte;
            else overflow_ = true;
        }
    }
    std::size_t written() const { return static_cast<std::size_t>(out_ - begin_); }
    bool overflow() const { return overflow_; }

private:
    uint8_t* begin_;
    uint8_t* out_;
    uint8_t* end_;
    uint64_t acc_ = 0;
    unsigned count_ = 0;
    bool overflow_ = false;
};

void putRun(BitWriter& w, uint32_t run, bool black) {
    // T.4 codes runs of 2624 and more as repeated 2560 make-up codes.
    while (run >= kLongestMakeUp + 64) {
        w.put(kExtendedMakeUp[12]);
        run -= kLongestMakeUp;
    }
    if (run >= 64) {
        const uint32_t makeUp = run & ~63u;
        if (makeUp >= kFirstExtendedMakeUp) w.put(kExtendedMakeUp[(makeUp - kFirstExtendedMakeUp) / 64]);
        else w.put(black ? kBlackMakeUp[makeUp / 64 - 1] : kWhiteMakeUp[makeUp / 64 - 1]);
        run -= makeUp;
    }
    w.put(black ? kBlackTerminating[run] : kWhiteTerminating[run]);
}

// The changing elements of a line of `width` bits (first pixel in the most
// significant bit, 1 white): the positions where the colour changes, white
// first, then `width` three times as the end mark. Returns their count.
uint32_t changingElements(const uint8_t* line, uint32_t width, uint32_t* changes) {
    const uint32_t bytes = width / 8;
    uint32_t n = 0;
    uint32_t black = 0;  // colour to the left: 0 white, 1 black
    uint32_t x = 0;
    uint32_t i = 0;
    // Eight bytes at a time while the whole word is one colour.
    while (i < bytes) {
        if (i + 8 <= bytes) {
            uint64_t word;
            std::memcpy(&word, line + i, 8);
            word = __builtin_bswap64(word);
            // Bit set where the pixel is black, then compare with the colour at left.
            uint64_t diff = ~word ^ (black ? ~uint64_t{0} : 0);
            if (diff == 0) {
                i += 8;
                x += 64;
                continue;
            }
            // Walk the changes inside the word.
            uint32_t consumed = 0;
            while (diff != 0) {
                const uint32_t lead = static_cast<uint32_t>(__builtin_clzll(diff));
                changes[n++] = x + lead;
                black ^= 1;
                // Bits from `lead` on now compare against the new colour.
                const uint64_t mask = lead == 0 ? ~uint64_t{0} : (~uint64_t{0} >> lead);
                diff ^= mask;
                consumed = lead;
            }
            (void)consumed;
            i += 8;
            x += 64;
            continue;
        }
        uint32_t byte = static_cast<uint32_t>(static_cast<uint8_t>(~line[i]));  // 1 = black
        uint32_t diff = byte ^ (black ? 0xFFu : 0u);
        while (diff != 0) {
            const uint32_t lead = static_cast<uint32_t>(__builtin_clz(diff)) - 24;
            changes[n++] = x + lead;
            black ^= 1;
            diff ^= 0xFFu >> lead;
        }
        ++i;
        x += 8;
    }
    changes[n] = changes[n + 1] = changes[n + 2] = width;
    return n;
}

}  // namespace

int64_t EncodeG4Lines(const uint8_t* bitmap, uint32_t width, uint32_t lines, uint8_t* output,
                      uint32_t capacity, uint32_t roomCheckCapacity, uint32_t* runLists) {
    const uint32_t listEntries = width + 4;
    std::vector<uint32_t> own;
    if (runLists == nullptr) {
        own.resize(2 * static_cast<std::size_t>(listEntries));
        runLists = own.data();
    }
    uint32_t* ref = runLists;
    uint32_t* cur = runLists + listEntries;
    // The imaginary all-white line above the first coded line.
    ref[0] = ref[1] = ref[2] = width;
    BitWriter w(output, output + capacity);
    const std::size_t rowBytes = width / 8;
    const bool roomCheck = roomCheckCapacity >= kRoomSlack;
    for (uint32_t coded = 0; coded < lines; ++coded) {
        if (roomCheck && w.written() > roomCheckCapacity - kRoomSlack) return -1;
        if (w.overflow()) return -1;
        const uint8_t* line = bitmap + static_cast<std::size_t>(lines - 1 - coded) * rowBytes;
        changingElements(line, width, cur);
        int64_t a0 = -1;
        uint32_t colour = 0;  // of a0: 0 white, 1 black
        uint32_t ia = 0;      // index of a1 among the changes of the coding line
        uint32_t jb = 0;      // first reference change right of a0
        while (a0 < static_cast<int64_t>(width)) {
            while (static_cast<int64_t>(ref[jb]) <= a0 && ref[jb] < width) ++jb;
            const uint32_t ib = jb + (((jb & 1u) != colour) ? 1u : 0u);
            const uint32_t b1 = ref[ib];
            const uint32_t b2 = ref[ib + 1];
            const uint32_t a1 = cur[ia];
            if (b2 < a1) {
                w.put(kPass);
                a0 = b2;
                continue;
            }
            const int64_t d = static_cast<int64_t>(a1) - b1;
            if (d >= -3 && d <= 3) {
                w.put(kVertical[d + 3]);
                a0 = a1;
                colour ^= 1;
                ++ia;
                continue;
            }
            const uint32_t a2 = cur[ia + 1];
            w.put(kHorizontal);
            putRun(w, a1 - static_cast<uint32_t>(std::max<int64_t>(a0, 0)), colour != 0);
            putRun(w, a2 - a1, colour == 0);
            a0 = a2;
            ia += 2;
        }
        std::swap(ref, cur);
    }
    w.put(kEndOfLine);
    w.put(kEndOfLine);
    w.finish();
    if (w.overflow()) return -1;
    return static_cast<int64_t>(w.written());
}

uint32_t CompressG4(CDocImage& image, uint8_t* output, uint32_t capacity, int slot) {
    if (output == nullptr || capacity < kTiffHeaderBytes || slot < 0 || slot >= kPlaneSlotCount) return 0;
    const uint32_t width = static_cast<uint32_t>(std::max(0, image.width[slot]) + 7) & ~7u;
    const uint32_t lines = static_cast<uint32_t>(std::max(0, image.height[slot]));
    image.imageQualityOptions = 0;
    const uint16_t dpi = static_cast<uint16_t>(std::floor(image.bmpInfo.xPelsPerMeter / kInchesPerMetre + 0.5));
    image.BuildTiffHeader(kTiffGroup4, dpi);
    const uint8_t* bitmap = image.paddedWorkBuffer();
    if (bitmap == nullptr || static_cast<uint64_t>(width / 8) * lines > static_cast<uint64_t>(image.paddedWorkCapacity))
        return 0;
    // The run lists live in the white scratch while it is large enough.
    const std::size_t listBytes = 2 * (static_cast<std::size_t>(width) + 4) * sizeof(uint32_t);
    uint32_t* lists = nullptr;
    if (image.whiteScratchBuffer() != nullptr && listBytes <= static_cast<std::size_t>(image.whiteScratchCapacity) &&
        reinterpret_cast<uintptr_t>(image.whiteScratchBuffer()) % alignof(uint32_t) == 0)
        lists = reinterpret_cast<uint32_t*>(image.whiteScratchBuffer());
    const int64_t coded = EncodeG4Lines(bitmap, width, lines, output + kTiffHeaderBytes,
                                        capacity - kTiffHeaderBytes, capacity, lists);
    if (coded < 0) return 0;
    image.codedWidth = width;
    image.codedHeight = lines;
    image.WrapTiff(static_cast<uint32_t>(coded), kTiffCodecGroup4, dpi, output + kTiffHeaderBytes);
    std::memcpy(output, image.tiffHeaderArea(), kTiffHeaderBytes);
    return kTiffHeaderBytes + static_cast<uint32_t>(coded);
}

}  // namespace kvmgr

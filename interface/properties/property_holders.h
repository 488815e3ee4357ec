// Holders of the byte-data, number-array and text properties, and the bounded
// copies through which every byte moves between holders, event records,
// method blocks and the application's buffers.
//
// One truncation rule for the whole interface: a copy that has to be cut
// still delivers the leading part and reports kCopyCut; the caller turns that
// into ZQ_RESULT_BAD_ARGUMENT.
#pragma once

#include <cstdint>
#include <memory>

namespace zq {

inline constexpr uint32_t kVariantCapacity = 1024;       // bytes
inline constexpr uint32_t kVariantLargeCapacity = 6144;  // bytes
inline constexpr uint32_t kVariantDefaultMaxLength = 231;
inline constexpr uint32_t kVariantLongCapacity = 32;     // values
inline constexpr uint32_t kTextCapacity = 1024;          // bytes, terminator included
inline constexpr uint32_t kTextDefaultMaxLength = 96;

inline constexpr int kCopyOk = 0;
inline constexpr int kCopyCut = -1;

// Byte data with a stored length and the maximum length that a getter reports
// when asked without a buffer (which need not be the capacity).
class VARIANT {
public:
    VARIANT();
    virtual ~VARIANT();
    VARIANT(const VARIANT&) = delete;
    VARIANT& operator=(const VARIANT&) = delete;

    uint8_t* data() { return buffer_.get(); }
    const uint8_t* data() const { return buffer_.get(); }
    uint32_t length() const { return length_; }
    uint32_t maxLength() const { return maxLength_; }
    uint32_t capacity() const { return capacity_; }

    void setMaxLength(uint32_t maxLength) { maxLength_ = maxLength; }
    // Clamped to the capacity, so the length never claims bytes the buffer
    // does not have.
    void setLength(uint32_t length) { length_ = length < capacity_ ? length : capacity_; }
    void clear() { length_ = 0; }

protected:
    explicit VARIANT(uint32_t capacity);

private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t length_ = 0;
    uint32_t maxLength_ = kVariantDefaultMaxLength;
    uint32_t capacity_;
};

// The same with room for 6144 bytes; still reports 231 unless its owner says
// otherwise.
class VARIANTLARGE : public VARIANT {
public:
    VARIANTLARGE();
    ~VARIANTLARGE() override;
};

// Up to 32 signed 32-bit values.
class VARIANTLONG {
public:
    VARIANTLONG() = default;
    virtual ~VARIANTLONG() = default;
    VARIANTLONG(const VARIANTLONG&) = delete;
    VARIANTLONG& operator=(const VARIANTLONG&) = delete;

    int32_t* values() { return values_; }
    const int32_t* values() const { return values_; }
    uint32_t count() const { return count_; }
    void setCount(uint32_t count) {
        count_ = count < kVariantLongCapacity ? count : kVariantLongCapacity;
    }
    void clear() { count_ = 0; }

private:
    int32_t values_[kVariantLongCapacity] = {};
    uint32_t count_ = 0;
};

// A text property: a NUL-terminated text in a 1024-byte buffer and the maximum
// length that its getter reports.
class TextHolder {
public:
    char* text() { return text_; }
    const char* text() const { return text_; }
    uint32_t maxLength() const { return maxLength_; }
    void setMaxLength(uint32_t maxLength) { maxLength_ = maxLength; }
    void clear() { text_[0] = '\0'; }
    // Stores at most kTextCapacity - 1 characters; kCopyCut when cut.
    int assign(const char* text);

private:
    char text_[kTextCapacity] = {};
    uint32_t maxLength_ = kTextDefaultMaxLength;
};

// n = min(size, holder length) bytes to destination (a single 0 byte when n is
// 0 and size allows it); n to lengthOut when given. kCopyCut when size is
// below the holder's length.
int CopyBytesOut(uint32_t size, void* destination, uint32_t* lengthOut, const VARIANT& holder);

// n = min(length, limit, capacity) bytes from source; n becomes the holder's
// length. kCopyCut when n is below length. A null source stores nothing.
int CopyBytesIn(uint32_t limit, uint32_t length, VARIANT& holder, const void* source);

// n = min(count, holder count) values to destination; n to countOut when
// given. kCopyCut when count is below the holder's count.
int CopyLongsOut(const VARIANTLONG& holder, uint32_t count, uint32_t* countOut,
                 int32_t* destination);

// n = min(count, limit, 32) values from source; n becomes the holder's count.
// kCopyCut when n is below count. A null source stores nothing.
int CopyLongsIn(uint32_t limit, uint32_t count, VARIANTLONG& holder, const int32_t* source);

// Copies source into a destination of size bytes: the whole text and its
// terminator when it has fewer than size characters, otherwise size - 1
// characters, a terminator and kCopyCut. Never writes more than size bytes
// and never reads source past size characters; with size 0 nothing is
// written and the result is kCopyCut. A null source copies as empty.
int CopyTextCut(uint32_t size, const char* source, char* destination);

// As CopyTextCut; lengthOut (when given) receives the characters copied.
int CopyTextCutLen(uint32_t size, const char* source, char* destination, uint16_t* lengthOut);

}  // namespace zq

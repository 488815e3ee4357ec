/*
 * Bounded copies of bytes, 32-bit values and text between holders and plain buffers. A copy takes
 * the smallest of the sizes it is given, moves that much, records the amount and then compares
 * sizes to choose between kCopyOk and kCopyCut. Inward copies also replace the holder's length or
 * count, so stale data behind a shorter value is no longer reported. Nothing here locks, so
 * callers that share a holder between threads must serialise the calls themselves.
 */
#include "interface/properties/property_holders.h"

#include <algorithm>
#include <cstring>

namespace zq {

VARIANT::VARIANT() : VARIANT(kVariantCapacity) {}

VARIANT::VARIANT(uint32_t capacity)
    : buffer_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

VARIANT::~VARIANT() = default;

VARIANTLARGE::VARIANTLARGE() : VARIANT(kVariantLargeCapacity) {}

VARIANTLARGE::~VARIANTLARGE() = default;

int TextHolder::assign(const char* text) { return CopyTextCut(kTextCapacity, text, text_); }

int CopyBytesOut(uint32_t size, void* destination, uint32_t* lengthOut, const VARIANT& holder) {
    if (destination == nullptr) {
        if (lengthOut != nullptr) *lengthOut = 0;
        // Without a destination nothing can be delivered, so the size is ignored and stored data
        // alone decides the result.
        return holder.length() > 0 ? kCopyCut : kCopyOk;
    }
    const uint32_t n = std::min(size, holder.length());
    if (n > 0) {
        std::memcpy(destination, holder.data(), n);
    } else if (size > 0) {
        // Callers that treat the buffer as a string still find it empty.
        static_cast<uint8_t*>(destination)[0] = 0;
    }
    if (lengthOut != nullptr) *lengthOut = n;
    return size < holder.length() ? kCopyCut : kCopyOk;
}

int CopyBytesIn(uint32_t limit, uint32_t length, VARIANT& holder, const void* source) {
    // Returns before setLength, so a refused call leaves the earlier bytes and length in place.
    if (source == nullptr && length > 0) return kCopyCut;
    const uint32_t n = std::min({length, limit, holder.capacity()});
    if (n > 0) std::memcpy(holder.data(), source, n);
    holder.setLength(n);
    return n < length ? kCopyCut : kCopyOk;
}

int CopyLongsOut(const VARIANTLONG& holder, uint32_t count, uint32_t* countOut,
                 int32_t* destination) {
    const uint32_t n = destination != nullptr ? std::min(count, holder.count()) : 0;
    if (n > 0) std::memcpy(destination, holder.values(), n * sizeof(int32_t));
    if (countOut != nullptr) *countOut = n;
    // The second condition catches a null destination whose count would have been large enough: no
    // value was delivered.
    return count < holder.count() || (destination == nullptr && holder.count() > 0) ? kCopyCut
                                                                                   : kCopyOk;
}

int CopyLongsIn(uint32_t limit, uint32_t count, VARIANTLONG& holder, const int32_t* source) {
    if (source == nullptr && count > 0) return kCopyCut;
    const uint32_t n = std::min({count, limit, kVariantLongCapacity});
    if (n > 0) std::memcpy(holder.values(), source, n * sizeof(int32_t));
    holder.setCount(n);
    return n < count ? kCopyCut : kCopyOk;
}

int CopyTextCutLen(uint32_t size, const char* source, char* destination, uint16_t* lengthOut) {
    if (size == 0 || destination == nullptr) {
        if (lengthOut != nullptr) *lengthOut = 0;
        return kCopyCut;
    }
    const size_t length = source != nullptr ? ::strnlen(source, size) : 0;
    // A length equal to size means no terminator was found within size characters. With size 8,
    // "ABCDEFGH" gives 8 and is cut to 7, while "ABCDEFG" gives 7 and fits.
    const bool cut = length >= size;
    const size_t n = cut ? size - 1 : length;
    // memmove: the event dispatcher copies between fields of one record.
    if (n > 0) std::memmove(destination, source, n);
    destination[n] = '\0';
    // Saturates at 65535; a plain cast would wrap 65536 copied characters to 0.
    if (lengthOut != nullptr) *lengthOut = static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX));
    return cut ? kCopyCut : kCopyOk;
}

int CopyTextCut(uint32_t size, const char* source, char* destination) {
    return CopyTextCutLen(size, source, destination, nullptr);
}

}  // namespace zq

#include "managers/network/image_rings.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "managers/network/net_trace.h"

namespace kvomgr {

CImageQueue::~CImageQueue() = default;

bool CImageQueue::create(std::string_view name) {
    errno = 0;
    mapping_ = platform::createFileMapping(mappingBytes(), name);
    if (!mapping_) {
        const int error = errno;
        TraceEvent(nettrace::kSharedMemoryFailed, static_cast<uint32_t>(error));
        if (!quiet_) say("::CreateFileMapping failed: " + std::to_string(error) + "\n");
        return false;
    }
    view_ = platform::MappedView::map(mapping_, 0, static_cast<size_t>(mappingBytes()));
    if (!view_) {
        const int error = errno;
        if (!quiet_) {
            if (error == ENOMEM)
                say("::MapViewOfFile failed: (len=" + std::to_string(mappingBytes()) + ") ERROR_NOT_ENOUGH_MEMORY\n");
            else
                say("::MapViewOfFile failed: " + std::to_string(error) + "\n");
        }
        mapping_.close();
        return false;
    }
    reset();
    return true;
}

int CImageQueue::enqueue(const void* image, int32_t length, int32_t* stored) {
    const uint32_t slot = writePosition_;
    int32_t kept = 0;
    if (uint8_t* base = view()) {
        uint8_t* field = base + headBytes_ + uint64_t{slot} * (4 + slotBytes_);
        if (image && length > 0 && static_cast<uint32_t>(length) <= slotBytes_) {
            std::memcpy(field + 4, image, static_cast<size_t>(length));
            kept = length;
        } else if (image && length > 0) {
            // Cutting would hand the application a broken image under its
            // full name; it gets none.
            TraceEvent(nettrace::kBadImageBuffer, 0, static_cast<uint32_t>(length));
        }
        std::memcpy(field, &kept, sizeof kept);
    }
    if (stored) *stored = kept;
    ++written_;
    writePosition_ = (writePosition_ + 1) % slots_;
    return static_cast<int>(slot);
}

void CImageQueue::release() {
    if (written_ == 0) return;
    --written_;
    readPosition_ = (readPosition_ + 1) % slots_;
}

void CImageQueue::reset() {
    writePosition_ = 0;
    readPosition_ = 0;
    written_ = 0;
}

bool ImageRings::create() {
    const auto rings = all();
    for (size_t i = 0; i < rings.size(); ++i) {
        if (rings[i]->created()) continue;
        const bool made = i == 2 ? m_front3ImageQueue.create() : rings[i]->create(kImageRings[i].name);
        if (!made) {
            say("init_ocxcomms " + std::string(kImageRings[i].member) + ".init FAILED!\n");
            TraceEvent(nettrace::kImageQueueFailed);
            return false;
        }
    }
    return true;
}

bool ImageRings::created() const {
    return m_frontImageQueue.created() && m_front2ImageQueue.created() && m_front3ImageQueue.created() &&
           m_rearImageQueue.created() && m_rear2ImageQueue.created() && m_frontColorImageQueue.created() &&
           m_rearColorImageQueue.created();
}

void ImageRings::resetAll() {
    for (CImageQueue* ring : all()) ring->reset();
}

void ImageRings::releaseAll(int times) {
    for (CImageQueue* ring : all())
        for (int n = 0; n < times; ++n) ring->release();
}

ImageRings& TheImageRings() {
    static ImageRings rings;
    return rings;
}

}  // namespace kvomgr

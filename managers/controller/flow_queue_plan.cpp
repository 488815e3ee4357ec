/*
 * Turns the settings of one flow into a list of queues, each with an item count and item size, and
 * into the use of the image rings. Planner works through the front side, the rear side, OCR and
 * flip/rotate in that order, and the later stages depend on what the earlier ones added. Every
 * queue goes through add, which also marks the ring and raises its entry size when the queue has
 * one. Ring entry counts come last and depend only on the settings. Nothing is allocated here; the
 * result is a plain description.
 */
#include "managers/controller/flow_queue_plan.h"

#include <algorithm>

#include <bit>

namespace kvmgr {

namespace {

constexpr int32_t kFlowItems = 4;
constexpr int32_t kSingleItem = 1;
constexpr int32_t kOcrRawItemsClass2 = 2;

// Page size P by MAXPAGELENGTH.
constexpr int32_t kPageBytesMpl1 = 0x900000;
constexpr int32_t kPageBytesMpl2 = 0xC50000;
// Used for any value other than 1 or 2. The sizes do not follow the number of the setting: 1 is
// the smallest, this one lies between, and 2 is the largest. The class-2 snippet and bitmap sizes
// are ordered in the same way.
constexpr int32_t kPageBytesOther = 0xA80000;

// Snippet size.
constexpr int32_t kSnippetClass2Mpl1 = 0x160000;
constexpr int32_t kSnippetClass2Mpl2 = 0x230000;
constexpr int32_t kSnippetClass2Other = 0x1E8000;
constexpr int32_t kSnippetTapeBytes = 0x29B000;
constexpr int32_t kSnippetBytes = 0x100000;

// Rendition size.
constexpr int32_t kRenditionClass2Bytes = 0x100000;
constexpr int32_t kRenditionTapeBytes = 0x110C00;
constexpr int32_t kRenditionLargeBytes = 0x200000;
constexpr int32_t kRenditionBytes = 0x100000;

// Raw side images.
constexpr int32_t kColourRawBytes = 0xC60000;
constexpr int32_t kRawBytesPerIllumination = 0x420000;
constexpr int32_t kRawBytesHighDpi = 0x420000;
constexpr int32_t kRawBytesLowDpi = 0x2A0000;
constexpr int32_t kRawTapeBytes = 0x1181000;
constexpr int32_t kColourRenditionBytes = 0xF00000;
// The rear raw queue takes the single tape item only for this setting.
constexpr int32_t kRearTapeSetting = 2;

// Grey bitmaps.
constexpr int32_t kBmpClass2Mpl1 = 0x902000;
// Each grey bitmap size is the raw size for the same page length or resolution plus 0x2000, here
// 0xC50000 + 0x2000, so the two groups have to be changed together.
constexpr int32_t kBmpClass2Mpl2 = 0xC52000;
constexpr int32_t kBmpClass2Other = 0xA82000;
constexpr int32_t kBmpHighDpi = 0x422000;
constexpr int32_t kBmpLowDpi = 0x2A2000;

// OCR.
constexpr int32_t kOcrRawClass2Bytes = 0x700000;
constexpr int32_t kOcrRawBytes = 0x3C0000;
constexpr int32_t kOcrResultBytes = 512;

// Flip and rotate.
constexpr int32_t kFlipRotateClass2Bytes = 0x900000;

constexpr uint32_t kRingEntriesNormal = 4;
constexpr uint32_t kRingEntriesTape = 1;

// The bytes are for one item, not for the whole queue.
struct Size {
    int32_t count;
    int32_t bytes;
};

// Good for one run: the plan is moved out at the end, and the settings are held by reference, so
// they must outlive the object.
class Planner {
public:
    explicit Planner(const FlowQueueSettings& s) : s_(s) {}

    FlowQueuePlan run() {
        front();
        rear();
        ocr();
        // Has to follow front() and rear(), which set the flag. The large-rendition test looks at
        // all four compression types whether or not their images are requested, so type 8 on an
        // unused rear 2 still rules flip/rotate out.
        if (!colourOrBitmapBuilt_ && !anyLargeRendition()) flipRotate();
        ringCounts();
        // A member is not moved implicitly on return, so without std::move the whole queue list
        // would be copied.
        return std::move(plan_);
    }

private:
    // True if any bit of the mask is set, which is what lets kAnyFront and kAnyRear be passed
    // here.
    bool has(uint32_t bit) const { return (s_.requestedDevices & bit) != 0; }
    bool highDpi() const { return s_.captureDpi == kHighResolutionDpi; }
    bool tape() const { return s_.addingMachineTape != 0; }

    int32_t pageBytes() const {
        if (s_.maxPageLength == 1) return kPageBytesMpl1;
        if (s_.maxPageLength == 2) return kPageBytesMpl2;
        return kPageBytesOther;
    }
    // Only exactly 300 dpi counts as high; 200 and 240 share the smaller size.
    int32_t sideBytes() const { return highDpi() ? kRawBytesHighDpi : kRawBytesLowDpi; }

    // Scanner class is tested first, so a class-2 scanner keeps four items even with the tape
    // setting on.
    Size snippet() const {
        if (s_.scannerClass2) {
            if (s_.maxPageLength == 1) return {kFlowItems, kSnippetClass2Mpl1};
            if (s_.maxPageLength == 2) return {kFlowItems, kSnippetClass2Mpl2};
            return {kFlowItems, kSnippetClass2Other};
        }
        if (tape()) return {kSingleItem, kSnippetTapeBytes};
        return {kFlowItems, kSnippetBytes};
    }
    // The compression type matters only without class 2 and without tape. Type 8 gives 0x200000
    // then, but 0x110C00 on tape and 0x100000 on class 2.
    Size rendition(int32_t type) const {
        if (s_.scannerClass2) return {kFlowItems, kRenditionClass2Bytes};
        if (tape()) return {kSingleItem, kRenditionTapeBytes};
        return {kFlowItems,
                type == kCompressionLargeRendition ? kRenditionLargeBytes : kRenditionBytes};
    }
    Size greyBitmap() const {
        if (s_.scannerClass2) {
            if (s_.maxPageLength == 1) return {kFlowItems, kBmpClass2Mpl1};
            if (s_.maxPageLength == 2) return {kFlowItems, kBmpClass2Mpl2};
            return {kFlowItems, kBmpClass2Other};
        }
        return {kFlowItems, highDpi() ? kBmpHighDpi : kBmpLowDpi};
    }
    // The first matching rule wins: class 2, tape, illuminations, resolution. Each illumination
    // bit adds a full 0x420000, so bits 0x5 give 0x840000 per item, and even a single bit at 200
    // dpi replaces the 0x2A0000 of a plain side.
    Size raw(bool tapeApplies, uint32_t illuminations) const {
        if (s_.scannerClass2) return {kFlowItems, pageBytes()};
        if (tapeApplies) return {kSingleItem, kRawTapeBytes};
        if (illuminations != 0)
            return {kFlowItems, kRawBytesPerIllumination * std::popcount(illuminations)};
        return {kFlowItems, sideBytes()};
    }

    // The three type groups do not overlap. A type outside them, such as 0, gets no rendition
    // queue, though the raw queue of its side is still built.
    static bool bitonal(int32_t t) { return t == 2 || t == 9 || t == 10 || t == 13; }
    static bool grey(int32_t t) { return t == 3 || t == 8 || t == 11 || t == 12 || t == 14; }
    static bool rearSnippetType(int32_t t) { return t == 5 || t == 15 || t == 16 || t == 17; }

    bool anyLargeRendition() const {
        for (int32_t t :
             {s_.compressionFront1, s_.compressionFront2, s_.compressionRear1, s_.compressionRear2})
            if (t == kCompressionLargeRendition) return true;
        return false;
    }

    // Records a queue in build order. Queues without a ring, such as the raw ones, stop after the
    // push; for the others, ring is an index into the arrays of PlannedRingUsage.
    void add(FlowQueueStage stage, BufQueId id, Size size, std::optional<int> ring = {}) {
        plan_.queues.push_back({stage, PlannedQueue{id, size.count, size.bytes, ring}});
        if (!ring) return;
        // Rounded up so each entry can be mapped on its own. A colour bitmap
        // and a grey one share their side's ring; the image threads make only
        // the colour one then, so the larger size is the ring's.
        const uint32_t granule = kImageRingAllocationGranularity;
        plan_.rings.used[*ring] = true;
        // Only the ring entry is rounded, while the queue keeps its exact item size: 0x110C00
        // becomes 0x120000, and 0x100000 stays as it is.
        plan_.rings.entrySize[*ring] = std::max(plan_.rings.entrySize[*ring],
                                                (static_cast<uint32_t>(size.bytes) + granule - 1) / granule * granule);
    }

    // Front image 1 or 2 rendition and its alternate-threshold copy.
    void frontRendition(BufQueId id, BufQueId altId, int32_t type, bool alt, int ring) {
        if (bitonal(type)) {
            add(FlowQueueStage::Front, id, rendition(type), ring);
            // The copy has the size of the rendition but no ring. Grey types ignore the alternate
            // flag altogether.
            if (alt) add(FlowQueueStage::Front, altId, rendition(type));
        } else if (grey(type)) {
            add(FlowQueueStage::Front, id, rendition(type), ring);
        }
    }

    void front() {
        using namespace requested;
        // The alternate bits are part of kAnyFront, so one of them alone is enough to build the
        // raw queues.
        if (!has(kAnyFront)) return;
        // The type of front 1 decides for the whole side, even when only other front images are
        // requested.
        const bool colour = s_.compressionFront1 == kCompressionColour;
        if (colour) {
            add(FlowQueueStage::Front, BufQueId::FrontRaw, {kFlowItems, kColourRawBytes});
            colourOrBitmapBuilt_ = true;
        } else {
            if (has(kFront1Alt) || has(kFront2Alt))
                add(FlowQueueStage::Front, BufQueId::FrontRawAlt, {kFlowItems, sideBytes()});
            add(FlowQueueStage::Front, BufQueId::FrontRaw, raw(tape(), s_.frontIlluminations));
        }
        if (has(kFront1)) {
            // Colour goes to the colour ring instead of the front 1 ring, and no alternate copy is
            // built even if its bit is set.
            if (colour)
                add(FlowQueueStage::Front, BufQueId::Front1, {kFlowItems, kColourRenditionBytes},
                    kRingFrontColourBmp);
            else
                frontRendition(BufQueId::Front1, BufQueId::Front1Alt, s_.compressionFront1,
                               has(kFront1Alt), kRingFront1);
        }
        if (has(kFront2))
            frontRendition(BufQueId::Front2, BufQueId::Front2Alt, s_.compressionFront2,
                           has(kFront2Alt), kRingFront2);
        if (has(kFront3)) add(FlowQueueStage::Front, BufQueId::Front3, snippet(), kRingFront3);
        // A grey bitmap shares the colour ring and, built later, sets its size.
        if (has(kFrontGreyBmp)) {
            // add keeps the larger entry size, so after a colour front 1 of 0xF00000 a bitmap of
            // 0x2A2000 changes nothing, while alone it gives 0x2B0000.
            add(FlowQueueStage::Front, BufQueId::FrontBMP, greyBitmap(), kRingFrontColourBmp);
            colourOrBitmapBuilt_ = true;
        }
        if (has(kFrontUvGreyBmp)) {
            add(FlowQueueStage::Front, BufQueId::FrontUvBMP,
                {kFlowItems, highDpi() ? kBmpHighDpi : kBmpLowDpi}, kRingFrontUvBmp);
            colourOrBitmapBuilt_ = true;
        }
    }

    // Unlike the front, the rear accepts snippet types here. For colour the given ring is ignored
    // in favour of the rear colour ring, and colourAllowed is true only for rear 1, so a colour
    // rear 2 builds nothing.
    void rearRendition(BufQueId id, BufQueId altId, int32_t type, bool alt, int ring,
                       bool colourAllowed) {
        if (bitonal(type)) {
            add(FlowQueueStage::Rear, id, rendition(type), ring);
            if (alt) add(FlowQueueStage::Rear, altId, rendition(type));
        } else if (grey(type)) {
            add(FlowQueueStage::Rear, id, rendition(type), ring);
        } else if (rearSnippetType(type)) {
            add(FlowQueueStage::Rear, id, snippet(), ring);
        } else if (type == kCompressionColour && colourAllowed) {
            add(FlowQueueStage::Rear, id, {kFlowItems, kColourRenditionBytes}, kRingRearColourBmp);
            colourOrBitmapBuilt_ = true;
        }
    }

    void rear() {
        using namespace requested;
        // kAnyRear leaves out the alternate bits, so kRear1Alt by itself does not get past this
        // test.
        if (!has(kAnyRear)) return;
        if (s_.compressionRear1 == kCompressionColour) {
            add(FlowQueueStage::Rear, BufQueId::RearRaw, {kFlowItems, kColourRawBytes});
            colourOrBitmapBuilt_ = true;
        } else {
            add(FlowQueueStage::Rear, BufQueId::RearRaw,
                raw(s_.addingMachineTape == kRearTapeSetting, s_.rearIlluminations));
        }
        if (has(kRear1))
            rearRendition(BufQueId::Rear1, BufQueId::Rear1Alt, s_.compressionRear1, has(kRear1Alt),
                          kRingRear1, true);
        if (has(kRear2))
            rearRendition(BufQueId::Rear2, BufQueId::Rear2Alt, s_.compressionRear2, has(kRear2Alt),
                          kRingRear2, false);
        if (has(kRearGreyBmp)) {
            add(FlowQueueStage::Rear, BufQueId::RearBMP, greyBitmap(), kRingRearColourBmp);
            colourOrBitmapBuilt_ = true;
        }
    }

    void ocr() {
        if (!has(requested::kOcrReader)) return;
        // Must run after front(): a raw queue planned there is shared, and only a flow without
        // front images gets one of its own, listed under the OCR stage. Here any number of
        // illuminations counts as one 0x420000, and tape has no influence.
        if (plan_.find(BufQueId::FrontRaw) == nullptr) {
            int32_t bytes = kRawBytesLowDpi;
            if (s_.scannerClass2)
                bytes = pageBytes();
            else if (highDpi() || s_.frontIlluminations != 0)
                bytes = kRawBytesHighDpi;
            add(FlowQueueStage::Ocr, BufQueId::FrontRaw, {kFlowItems, bytes});
        }
        if (s_.scannerClass2)
            add(FlowQueueStage::Ocr, BufQueId::OcrRaw, {kOcrRawItemsClass2, kOcrRawClass2Bytes});
        else
            add(FlowQueueStage::Ocr, BufQueId::OcrRaw, {kFlowItems, kOcrRawBytes});
        add(FlowQueueStage::Ocr, BufQueId::OcrResult, {kFlowItems, kOcrResultBytes});
    }

    // Needs images of both sides and at least one of the two automatic settings; both queues get
    // the same size.
    void flipRotate() {
        if (!has(requested::kAnyFront) || !has(requested::kAnyRear)) return;
        if (s_.autoFlip == 0 && s_.autoRotate == 0) return;
        const Size size{kFlowItems, s_.scannerClass2 ? kFlipRotateClass2Bytes : sideBytes()};
        add(FlowQueueStage::FlipRotate, BufQueId::FrontFlipRotate, size);
        add(FlowQueueStage::FlipRotate, BufQueId::RearFlipRotate, size);
    }

    void ringCounts() {
        // A tape item fills a whole ring entry by itself, except where a
        // class-2 scanner sizes its items by page length.
        const bool single = tape() && (!s_.scannerClass2 || s_.maxPageLength == 1);
        // Counts are set for unused rings too, so used tells which ones matter. Ring 5 is in
        // neither list and stays at 0. With tape on, a class-2 scanner gets one entry for page
        // length 1 but four for 0 or 2.
        for (int ring : {kRingFront1, kRingRear1, kRingFront2, kRingRear2, kRingFront3})
            plan_.rings.entryCount[ring] = single ? kRingEntriesTape : kRingEntriesNormal;
        for (int ring : {kRingFrontColourBmp, kRingRearColourBmp, kRingFrontUvBmp})
            plan_.rings.entryCount[ring] = kRingEntriesNormal;
    }

    const FlowQueueSettings& s_;
    FlowQueuePlan plan_;
    // Set by a colour raw or rendition queue or a bitmap queue on either side, and read by run()
    // to leave out flip/rotate.
    bool colourOrBitmapBuilt_ = false;
};

}  // namespace

// Returns null for a queue the plan does not contain. The pointer refers into queues, so it is
// lost when that vector grows or the plan goes away.
const PlannedQueue* FlowQueuePlan::find(BufQueId id) const {
    for (const auto& [stage, queue] : queues)
        if (queue.id == id) return &queue;
    return nullptr;
}

FlowQueuePlan planFlowQueues(const FlowQueueSettings& settings) {
    return Planner(settings).run();
}

}  // namespace kvmgr

/*
 * Checks the queue plan against literal counts and sizes, so a changed constant in the planner
 * shows up as a failure. The first test runs a table of flows, each made of settings and the
 * queues expected or ruled out, through one common loop. The second looks at the rings: rounding
 * of entry sizes, two queues sharing one ring, and the number of entries with and without tape.
 */
#include "managers/controller/flow_queue_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvmgr {
namespace {

using namespace requested;

struct Expect {
    BufQueId id;
    int32_t count;  // 0: the queue must not be built
    int32_t bytes;
};

// Only the queues listed in expects are compared; others in the plan pass without notice, apart
// from the lifetime check at the end of the loop.
struct Case {
    std::string name;
    FlowQueueSettings settings;
    std::vector<Expect> expects;
};

// Sets the request bits and the types of front 1, front 2, rear 1 and rear 2 in that order. The
// rest keeps its defaults: 200 dpi, no tape, not class 2, no illuminations.
FlowQueueSettings with(uint32_t bits, int32_t f1, int32_t f2, int32_t r1, int32_t r2) {
    FlowQueueSettings s;
    s.requestedDevices = bits;
    s.compressionFront1 = f1;
    s.compressionFront2 = f2;
    s.compressionRear1 = r1;
    s.compressionRear2 = r2;
    return s;
}

TEST(FlowQueuePlanTest, SizesTheQueuesOfEachFlow) {
    std::vector<Case> cases;
    {
        FlowQueueSettings s = with(kFront1 | kFront1Alt, 7, 0, 0, 0);
        cases.push_back({"colour front 1 takes the colour raw and no raw copy",
                         s,
                         {{BufQueId::FrontRaw, 4, 0xC60000},
                          {BufQueId::FrontRawAlt, 0, 0},
                          {BufQueId::Front1, 4, 0xF00000},
                          {BufQueId::Front1Alt, 0, 0}}});
    }
    {
        // Tape setting 1 shrinks the front raw and both renditions to a single item, while the
        // rear raw stays an ordinary 200 dpi side.
        FlowQueueSettings s = with(kFront1 | kRear1, 2, 0, 2, 0);
        s.addingMachineTape = 1;
        cases.push_back({"tape 1: single front raw item, 4-item rear raw",
                         s,
                         {{BufQueId::FrontRaw, 1, 0x1181000},
                          {BufQueId::RearRaw, 4, 0x2A0000},
                          {BufQueId::Front1, 1, 0x110C00},
                          {BufQueId::Rear1, 1, 0x110C00}}});
    }
    {
        FlowQueueSettings s = with(kRear1, 0, 0, 2, 0);
        s.addingMachineTape = 2;
        cases.push_back({"tape 2 gives the rear raw its single item",
                         s,
                         {{BufQueId::RearRaw, 1, 0x1181000}, {BufQueId::FrontRaw, 0, 0}}});
    }
    {
        // Type 13 is bitonal, so front 2 gets its alternate copy, and that request also brings in
        // the raw copy of the front side.
        FlowQueueSettings s = with(kFront1 | kFront2 | kFront2Alt | kFront3, 8, 13, 0, 0);
        s.captureDpi = 300;
        cases.push_back({"type 8 doubles the rendition; 300 dpi raw copy",
                         s,
                         {{BufQueId::Front1, 4, 0x200000},
                          {BufQueId::Front2, 4, 0x100000},
                          {BufQueId::Front2Alt, 4, 0x100000},
                          {BufQueId::FrontRawAlt, 4, 0x420000},
                          {BufQueId::FrontRaw, 4, 0x420000},
                          {BufQueId::Front3, 4, 0x100000}}});
    }
    {
        // Type 5 counts as a snippet only on the rear and type 7 as colour only for image 1 of a
        // side. The raw queue is built all the same, because it depends on the request bits.
        FlowQueueSettings s = with(kFront1 | kFront2, 5, 7, 0, 0);
        cases.push_back({"front types 5 and 7 (image 2) build no rendition",
                         s,
                         {{BufQueId::FrontRaw, 4, 0x2A0000},
                          {BufQueId::Front1, 0, 0},
                          {BufQueId::Front2, 0, 0}}});
    }
    {
        FlowQueueSettings s = with(kFront1 | kFront3 | kFrontGreyBmp, 2, 0, 0, 0);
        s.scannerClass2 = true;
        s.maxPageLength = 2;
        cases.push_back({"class 2 sizes by page length",
                         s,
                         {{BufQueId::FrontRaw, 4, 0xC50000},
                          {BufQueId::Front1, 4, 0x100000},
                          {BufQueId::Front3, 4, 0x230000},
                          {BufQueId::FrontBMP, 4, 0xC52000}}});
    }
    {
        FlowQueueSettings s = with(kFront1, 2, 0, 0, 0);
        // Two bits set, so two times 0x420000, although the resolution is the default 200 dpi.
        s.frontIlluminations = 0x1 | 0x4;
        cases.push_back(
            {"raw grows with each illumination", s, {{BufQueId::FrontRaw, 4, 2 * 0x420000}}});
    }
    {
        FlowQueueSettings s = with(kRear1 | kRear2, 0, 0, 16, 7);
        cases.push_back({"rear snippet type; colour rear 2 builds nothing",
                         s,
                         {{BufQueId::Rear1, 4, 0x100000}, {BufQueId::Rear2, 0, 0}}});
    }
    {
        // With no front bit requested, the front raw queue can only come from the OCR stage, sized
        // here by page length 1.
        FlowQueueSettings s = with(kOcrReader, 0, 0, 0, 0);
        s.scannerClass2 = true;
        s.maxPageLength = 1;
        cases.push_back({"OCR alone builds its own front raw",
                         s,
                         {{BufQueId::FrontRaw, 4, 0x900000},
                          {BufQueId::OcrRaw, 2, 0x700000},
                          {BufQueId::OcrResult, 4, 512}}});
    }
    {
        FlowQueueSettings s = with(kFront1 | kRear1, 2, 0, 2, 0);
        s.autoRotate = 1;
        cases.push_back(
            {"flip/rotate for a two-sided flow",
             s,
             {{BufQueId::FrontFlipRotate, 4, 0x2A0000}, {BufQueId::RearFlipRotate, 4, 0x2A0000}}});
        // Builds on the settings of the previous case, which holds its own copy. AutoRotate is
        // still 1, so the bitmap is the only difference and must be what removes the flip/rotate
        // queues.
        s.requestedDevices |= kRearGreyBmp;
        cases.push_back({"a grey bitmap rules out flip/rotate",
                         s,
                         {{BufQueId::FrontFlipRotate, 0, 0}, {BufQueId::RearBMP, 4, 0x2A2000}}});
        // with() starts from defaults again, so AutoRotate is back to 0 and AutoFlip has to be
        // set; otherwise the queues would be absent for the wrong reason.
        s = with(kFront1 | kRear1, 8, 0, 2, 0);
        s.autoFlip = 1;
        cases.push_back({"compression type 8 rules out flip/rotate",
                         s,
                         {{BufQueId::FrontFlipRotate, 0, 0}, {BufQueId::RearFlipRotate, 0, 0}}});
    }
    cases.push_back(
        {"nothing requested builds nothing",
         FlowQueueSettings{},
         {{BufQueId::FrontRaw, 0, 0}, {BufQueId::RearRaw, 0, 0}, {BufQueId::OcrRaw, 0, 0}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowQueuePlan plan = planFlowQueues(c.settings);
        for (const Expect& e : c.expects) {
            const PlannedQueue* q = plan.find(e.id);
            if (e.count == 0) {
                EXPECT_EQ(q, nullptr) << bufQueName(e.id);
                continue;
            }
            // Stops the whole test, later cases included, because the next lines dereference the
            // pointer.
            ASSERT_NE(q, nullptr) << bufQueName(e.id);
            EXPECT_EQ(q->itemCount, e.count) << bufQueName(e.id);
            EXPECT_EQ(q->itemSize, e.bytes) << bufQueName(e.id);
        }
        // Covers every queue of the plan, listed in expects or not: a queue sized for one flow
        // must not be entered in the table with another lifetime.
        for (const auto& [stage, q] : plan.queues)
            EXPECT_EQ(kBufQueTable[static_cast<int>(q.id)].lifetime, BufQueLifetime::PerFlow)
                << bufQueName(q.id);
    }
}

TEST(FlowQueuePlanTest, RingsTakeRoundedRenditionSizesAndTheColourBitmapWins) {
    // Front 1 in colour and the grey bitmap both go to the front colour ring, while the grey type
    // 3 on the rear uses the rear 1 ring.
    FlowQueueSettings s = with(kFront1 | kFrontGreyBmp | kRear1, 7, 0, 3, 0);
    s.addingMachineTape = 1;
    const FlowQueuePlan plan = planFlowQueues(s);
    EXPECT_TRUE(plan.rings.used[kRingFrontColourBmp]);
    EXPECT_EQ(plan.rings.entrySize[kRingFrontColourBmp], 0xF00000u)
        << "the colour bitmap's, not the grey one's 0x2A2000: only the colour one is made";
    EXPECT_EQ(planFlowQueues(with(kFront1 | kFrontGreyBmp, 2, 0, 0, 0)).rings.entrySize[kRingFrontColourBmp], 0x2B0000u)
        << "a grey bitmap alone: 0x2A2000 rounded up";
    EXPECT_TRUE(plan.rings.used[kRingRear1]);
    EXPECT_EQ(plan.rings.entrySize[kRingRear1], 0x120000u) << "0x110C00 rounded up";
    EXPECT_FALSE(plan.rings.used[kRingFront1]) << "a colour front 1 goes to its colour ring";
    // Tape cuts the rendition rings to one entry but leaves the colour bitmap rings at four.
    EXPECT_EQ(plan.rings.entryCount[kRingRear1], 1u);
    EXPECT_EQ(plan.rings.entryCount[kRingFrontColourBmp], 4u);

    // Changes only the tape setting, so the return to four entries is due to it alone.
    s.addingMachineTape = 0;
    EXPECT_EQ(planFlowQueues(s).rings.entryCount[kRingRear1], 4u);
}

}  // namespace
}  // namespace kvmgr

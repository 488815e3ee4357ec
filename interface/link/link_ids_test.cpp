/*
 * Checks the lookup functions for method ids, event ids and client states against their tables and
 * against values written out by hand. The two table tests walk every row and feed its id and name
 * back through the lookups, so a row and its lookup cannot disagree unnoticed. The remaining tests
 * pin chosen sizes, the results for unknown input, and the state names and codes. The tests share
 * no state and can run in any order.
 */
#include "interface/link/link_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "interface/link/client_states.h"
#include "interface/link/link_records.h"

namespace zqlink {
namespace {

TEST(LinkIds, MethodTableHasEveryIdOnceWithASize) {
    std::set<int> ids;
    std::set<std::string_view> names;
    for (const MethodIdInfo& m : kMethodIdTable) {
        EXPECT_TRUE(ids.insert(m.id).second) << "id " << m.id << " twice";
        EXPECT_TRUE(names.insert(m.name).second) << m.name << " twice";
        EXPECT_EQ(m.name.substr(0, 2), "M_") << m.id;
        EXPECT_GE(m.recordSize, kIdOnlyRecordSize) << m.name;
        // A record may fill its slot exactly: M_MTRCOMMANDBINARY is 12 + 6144 = 6156 bytes, the
        // whole method slot.
        EXPECT_LE(m.recordSize, kMethodSlotSize) << m.name;
        EXPECT_EQ(methodIdByName(m.name), m.id);
        EXPECT_EQ(methodName(m.id), m.name);
        EXPECT_EQ(methodRecordSize(m.id), m.recordSize);
    }
    // Presence of the whole range plus the exact total below leaves room for just one id outside
    // it.
    for (int id = M_POWERUP; id <= M_WRITENVMBLOCK; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_EQ(ids.size(), 51u);  // 1..50 and the end marker
}

TEST(LinkIds, EventTableHasEveryIdOnceWithASize) {
    std::set<int> ids;
    std::set<std::string_view> names;
    for (const EventIdInfo& e : kEventIdTable) {
        EXPECT_TRUE(ids.insert(e.id).second) << "id " << e.id << " twice";
        EXPECT_GE(e.libraryReads, kIdOnlyRecordSize) << e.id;
        EXPECT_LE(e.libraryReads, kEventSlotSize) << e.id;
        EXPECT_LE(e.managerWrites, kEventSlotSize) << e.id;
        // Zero means the manager writes no such event; anything else must at least hold the 4-byte
        // id.
        EXPECT_TRUE(e.managerWrites == 0 || e.managerWrites >= kIdOnlyRecordSize) << e.id;
        EXPECT_EQ(eventReadSize(e.id), e.libraryReads);
        EXPECT_EQ(eventWriteSize(e.id), e.managerWrites);
        // Several events have no name, so their empty names would collide in the set and cannot be
        // looked up.
        if (e.name.empty()) continue;
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
        EXPECT_EQ(e.name.substr(0, 2), "E_") << e.id;
        EXPECT_EQ(eventIdByName(e.name), e.id);
    }
    for (int id = E_POWERINGUP; id <= E_NVMREADCOMPLETE; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_EQ(ids.size(), 47u);
    EXPECT_EQ(names.size(), 35u);  // 1-33, 44 and 47 have names
}

// Sizes where the two sides differ or where a slip would shift every later
// record out of step.
TEST(LinkIds, SizesThatDiffer) {
    struct Case {
        int id;
        uint16_t writes;
        uint16_t reads;
    };
    // Sizes follow from the record layouts: E_REPASSVERIFY is 8 + 2 * 300 + 4 + 92 = 704,
    // E_DOCIMAGECOMPLETE is 10 + 13 * 8 = 114.
    const Case cases[] = {
        {E_GETCONFIG, 1102, 4},        {E_SETCONFIG, 12, 4},   {E_RECOVERYCOMPLETE, 0, 7782},
        {E_MICROFILMLENGTHAVAILABLE, 0, 12}, {34, 0, 40},      {E_REPASSVERIFY, 0, 704},
        {E_DOCIMAGECOMPLETE, 114, 114}, {E_NVMREADCOMPLETE, 4064, 4064},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eventWriteSize(c.id), c.writes) << c.id;
        EXPECT_EQ(eventReadSize(c.id), c.reads) << c.id;
    }
}

TEST(LinkIds, IdsOutsideTheTables) {
    // An unknown event still reads as a bare id, whereas an unknown method has size 0. Negative
    // ids can occur because recordId sign-extends the low 16 bits: 0xFFFF becomes -1.
    for (int id : {-1, 0, 48, 60, int{kUnknownEventId}, 0x7FFF}) {
        EXPECT_EQ(eventReadSize(id), kIdOnlyRecordSize) << id;
        EXPECT_EQ(eventWriteSize(id), 0) << id;
        EXPECT_EQ(eventName(id), "") << id;
    }
    for (int id : {-1, 0, 52, 255}) {
        EXPECT_EQ(methodRecordSize(id), 0) << id;
        EXPECT_EQ(methodName(id), "") << id;
    }
    // Id 35 is in the table but nameless, so an empty name does not prove an id unknown.
    EXPECT_EQ(eventName(35), "");
    EXPECT_EQ(methodIdByName(""), 0);
    // Name lookup is case-sensitive, and 0 means not found.
    EXPECT_EQ(methodIdByName("m_powerup"), 0);
    EXPECT_EQ(eventIdByName(""), 0);
    EXPECT_EQ(eventIdByName("E_NOSUCHEVENT"), 0);
}

TEST(ClientStates, NamesAndTrackCodes) {
    struct Case {
        uint32_t state;
        std::string_view name;
        int code;
    };
    // Code -1 covers both known states without a track code, such as READ COMPLETE, and unknown
    // values; only the name tells them apart.
    const Case cases[] = {
        {kClientPoweredOff, "POWERED OFF", 1},     {kClientPoweringDown, "POWERING DOWN", 1},
        {kClientIdle, "IDLE", 2},                  {kClientRecovering, "RECOVERING", 3},
        {kClientReadyToProcess, "READY TO PROCESS", 4}, {kClientFlowing, "FLOWING", 5},
        {kClientException, "EXCEPTION", 6},        {kClientMtrTcpMode, "MTR TCP MODE", 7},
        {kClientMtr, "MTR", 7},                    {kClientMachineDead, "MACHINE DEAD", 8},
        {kClientReadComplete, "READ COMPLETE", -1}, {kClientPoweringUp, "POWERING UP", -1},
        {kClientMakeReadyToFlow, "MAKE MACHINE READY TO FLOW", -1},
        {0, "BAD STATE", -1},                      {0x3, "BAD STATE", -1},
        {0x8000, "BAD STATE", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientStateName(c.state), c.name) << std::hex << c.state;
        EXPECT_EQ(trackStateCode(c.state), c.code) << std::hex << c.state;
    }
}

}  // namespace
}  // namespace zqlink

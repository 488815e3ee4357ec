// The property table: complete, every name well formed, and the limits that
// the accessors report.
#include "interface/properties/property_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using zq::kProperties;
using zq::PropertyId;
using zq::PropertyKind;

// The eight expected counts add up to 106. A property that moves from one kind to another leaves
// the total intact but fails two of the counts, and a new table row has to be added to both
// figures here.
TEST(PropertyTable, HoldsTheInterfacesPropertiesByKind) {
    EXPECT_EQ(zq::kPropertyCount, 106u);
    const std::map<PropertyKind, size_t> expected = {
        {PropertyKind::Long, 45},  {PropertyKind::Short, 17}, {PropertyKind::Text, 25},
        {PropertyKind::Bytes, 6},  {PropertyKind::Image, 8},  {PropertyKind::Path, 3},
        {PropertyKind::Longs, 1},  {PropertyKind::Status, 1}};
    for (const auto& [kind, count] : expected) {
        EXPECT_EQ(zq::kindCount(kind), count) << static_cast<int>(kind);
    }
}

TEST(PropertyTable, AccessorNamesAreUniqueAndFollowTheGroupPrefix) {
    const std::set<std::string> groups = {"c",   "cfg", "ec",   "ep",  "i", "img",   "led", "next",
                                          "nvm", "p",   "pup",  "r",   "t", "Start", "w"};
    std::set<std::string> accessors;
    std::set<std::string> seenGroups;
    for (size_t i = 0; i < zq::kPropertyCount; ++i) {
        // Casting the index is valid because PropertyId and kProperties are expanded from the same
        // rows in the same order, so number i names entry i.
        const auto id = static_cast<PropertyId>(i);
        const zq::PropertyInfo& p = zq::propertyInfo(id);
        EXPECT_TRUE(groups.count(std::string(p.group))) << p.name;
        EXPECT_TRUE(p.name.starts_with(p.group)) << p.name;
        // Strictly longer: a name that is nothing but its prefix would pass the check above.
        EXPECT_GT(p.name.size(), p.group.size()) << p.name;
        seenGroups.insert(std::string(p.group));
        EXPECT_EQ(zq::getterName(id), "getZQ" + std::string(p.name));
        EXPECT_EQ(zq::setterName(id), "setZQ" + std::string(p.name));
        accessors.insert(zq::getterName(id));
        accessors.insert(zq::setterName(id));
        // The round trip also needs unique names, since a lookup by name can return just one of
        // two equal ones. An empty optional compares unequal to the id and fails too.
        EXPECT_EQ(zq::findProperty(p.name), id);
    }
    // Two accessors for each of 106 properties. The set drops repeats, so a single clash would
    // leave fewer than 212.
    EXPECT_EQ(accessors.size(), 212u);
    // Equality works both ways: a listed prefix that no property uses fails as well.
    EXPECT_EQ(seenGroups, groups);
    EXPECT_TRUE(accessors.count("getZQcAppDocDIN"));
    EXPECT_TRUE(accessors.count("setZQpStkPocket"));
    EXPECT_TRUE(accessors.count("getZQimg1FrontPtr"));
    EXPECT_TRUE(accessors.count("setZQStartVersion"));
    // The prefix is part of the name: cAppDocData and pAppDocData differ in nothing else, so a
    // bare name must find nothing.
    EXPECT_FALSE(zq::findProperty("AppDocDIN").has_value());
}

TEST(PropertyTable, SpotChecksOfKindsAndLimits) {
    struct Row {
        const char* name;
        PropertyKind kind;
        uint32_t maxLength;
        uint32_t limit;
    };
    // maxLength and limit are separate columns: iImgAnnotate has 231 and 128.
    const Row rows[] = {
        {"epExceptionCode", PropertyKind::Text, 14, 0},
        {"iImgImageDirectory", PropertyKind::Text, 8, 0},
        {"pEndRearLine4", PropertyKind::Text, 95, 0},
        {"nextEndRearLine1", PropertyKind::Text, 96, 0},
        {"tImgEOFAnnotation", PropertyKind::Text, 231, 0},
        {"tImgEOFName", PropertyKind::Text, 256, 0},
        {"tSerialNumber0", PropertyKind::Text, 28, 0},
        {"wAlertEnglishText", PropertyKind::Text, 50, 0},
        {"iImgAnnotate", PropertyKind::Bytes, 231, 128},
        {"rDoubleDocAdcs", PropertyKind::Bytes, 512, 512},
        {"nvmWriteData", PropertyKind::Bytes, 4048, 4048},
        {"pAppDocData", PropertyKind::Bytes, 231, 231},
        {"StartVersion", PropertyKind::Longs, 0, 4},
        {"wAlert", PropertyKind::Short, 0, 0},
        {"tTrackState", PropertyKind::Long, 0, 0},
        {"imgFrontUVPtr", PropertyKind::Image, 0, 0},
        {"pupTrkBaseWritePath", PropertyKind::Path, 780, 0},
        {"tTrackStatus", PropertyKind::Status, 0, 0},
    };
    for (const Row& row : rows) {
        const auto id = zq::findProperty(row.name);
        // Stops the test at an unknown name, before the empty optional would be dereferenced
        // below.
        ASSERT_TRUE(id.has_value()) << row.name;
        const zq::PropertyInfo& p = zq::propertyInfo(*id);
        EXPECT_EQ(p.kind, row.kind) << row.name;
        EXPECT_EQ(p.maxLength, row.maxLength) << row.name;
        EXPECT_EQ(p.limit, row.limit) << row.name;
    }
    EXPECT_TRUE(zq::propertyInfo(PropertyId::nvmReadEventData).flags & zq::ZQ_PF_LARGE_HOLDER);
    EXPECT_FALSE(zq::propertyInfo(PropertyId::cAppDocData).flags & zq::ZQ_PF_LARGE_HOLDER);
    EXPECT_TRUE(zq::propertyInfo(PropertyId::pAppDocData).flags & zq::ZQ_PF_PENDING_DATA);
}

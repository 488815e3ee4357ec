// The 106 properties of the ZQ interface as data: ids, kinds, reset values and
// limits, all expanded from zq/zq_properties.def, the table that also declares
// the accessors in zq.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

enum class PropertyKind : uint8_t { Long, Short, Text, Bytes, Image, Path, Longs, Status };
inline constexpr size_t kPropertyKindCount = 8;

// Rules of single properties (the flags column of the table).
inline constexpr uint32_t ZQ_PF_LARGE_HOLDER = 1u << 0;
inline constexpr uint32_t ZQ_PF_PENDING_DATA = 1u << 1;
inline constexpr uint32_t ZQ_PF_KEEP_FOR_READY = 1u << 2;
inline constexpr uint32_t ZQ_PF_CONFIG_PATH = 1u << 3;
inline constexpr uint32_t ZQ_PF_WRITE_PATH = 1u << 4;
inline constexpr uint32_t ZQ_PF_STORAGE_PATH = 1u << 5;
inline constexpr uint32_t ZQ_PF_FROM_STATUS = 1u << 6;

namespace detail {
// The kind column's tokens, pasted rather than expanded so that no macro of
// the same name can capture them.
inline constexpr PropertyKind kKind_LONG = PropertyKind::Long;
inline constexpr PropertyKind kKind_SHORT = PropertyKind::Short;
inline constexpr PropertyKind kKind_TEXT = PropertyKind::Text;
inline constexpr PropertyKind kKind_BYTES = PropertyKind::Bytes;
inline constexpr PropertyKind kKind_IMAGE = PropertyKind::Image;
inline constexpr PropertyKind kKind_PATH = PropertyKind::Path;
inline constexpr PropertyKind kKind_LONGS = PropertyKind::Longs;
inline constexpr PropertyKind kKind_STATUS = PropertyKind::Status;
}  // namespace detail

// The property's own name is the enumerator: PropertyId::cAppDocDIN.
enum class PropertyId : uint16_t {
#define ZQ_PROPERTY(kind, group, name, reset, maxLength, limit, flags) group##name,
#include "zq/zq_properties.def"
#undef ZQ_PROPERTY
};

struct PropertyInfo {
    PropertyKind kind;
    std::string_view group;
    std::string_view name;  // group prefix included: "cAppDocDIN"
    int32_t reset;
    uint32_t maxLength;
    uint32_t limit;
    uint32_t flags;
};

inline constexpr PropertyInfo kProperties[] = {
#define ZQ_PROPERTY(kind, group, name, reset, maxLength, limit, flags) \
    {detail::kKind_##kind, #group, #group #name, reset, maxLength, limit, flags},
#include "zq/zq_properties.def"
#undef ZQ_PROPERTY
};

inline constexpr size_t kPropertyCount = std::size(kProperties);

constexpr const PropertyInfo& propertyInfo(PropertyId id) {
    return kProperties[static_cast<size_t>(id)];
}

constexpr size_t kindCount(PropertyKind kind) {
    size_t n = 0;
    for (const PropertyInfo& p : kProperties) n += p.kind == kind ? 1 : 0;
    return n;
}

namespace detail {
constexpr std::array<uint16_t, kPropertyCount> makeKindSlots() {
    std::array<uint16_t, kPropertyCount> slots{};
    std::array<uint16_t, kPropertyKindCount> next{};
    for (size_t i = 0; i < kPropertyCount; ++i) {
        slots[i] = next[static_cast<size_t>(kProperties[i].kind)]++;
    }
    return slots;
}
inline constexpr std::array<uint16_t, kPropertyCount> kKindSlots = makeKindSlots();
}  // namespace detail

// Index of a property among the properties of its kind: where the store keeps
// its value.
constexpr size_t kindSlot(PropertyId id) { return detail::kKindSlots[static_cast<size_t>(id)]; }

// "getZQ" or "setZQ" followed by the property name.
inline std::string getterName(PropertyId id) {
    return "getZQ" + std::string(propertyInfo(id).name);
}
inline std::string setterName(PropertyId id) {
    return "setZQ" + std::string(propertyInfo(id).name);
}

std::optional<PropertyId> findProperty(std::string_view name);

}  // namespace zq

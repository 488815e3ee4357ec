// Which USB devices the manager takes. A scanner shows up as up to two devices:
// the track controller (paper path, sensors, document data) and the endorser
// board ("TEB"). Both are sold under two vendor ids; the product id alone tells
// the kind. The match table is handed to the USB kit as it stands and is the
// source of the udev rules in README.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kvmgr::usb {

inline constexpr uint16_t kVendorIdPrimary = 0x0432;
inline constexpr uint16_t kVendorIdSecondary = 0x225C;
inline constexpr uint16_t kProductIdTrackController = 0x0031;
inline constexpr uint16_t kProductIdTeb = 0x0033;

enum class UsbDeviceKind : uint8_t {
    TrackController,
    TebBoard,
};

// Matched by vendor and product only; class, interface and revision are not
// looked at.
struct UsbMatchEntry {
    uint16_t vendorId;
    uint16_t productId;
    UsbDeviceKind kind;
};

inline constexpr std::array<UsbMatchEntry, 4> UsbMatchTable{{
    {kVendorIdPrimary, kProductIdTrackController, UsbDeviceKind::TrackController},
    {kVendorIdSecondary, kProductIdTrackController, UsbDeviceKind::TrackController},
    {kVendorIdPrimary, kProductIdTeb, UsbDeviceKind::TebBoard},
    {kVendorIdSecondary, kProductIdTeb, UsbDeviceKind::TebBoard},
}};

// The kind of a device that the kit offered; nullopt for a device that is not
// in the table.
constexpr std::optional<UsbDeviceKind> matchUsbDevice(uint32_t vendorId, uint32_t productId) {
    for (const auto& entry : UsbMatchTable)
        if (entry.vendorId == vendorId && entry.productId == productId) return entry.kind;
    return std::nullopt;
}

// The transport sorts an attached device by product id only (the vendor has
// been matched by the kit already).
constexpr std::optional<UsbDeviceKind> deviceKindOfProduct(uint32_t productId) {
    if (productId == kProductIdTrackController) return UsbDeviceKind::TrackController;
    if (productId == kProductIdTeb) return UsbDeviceKind::TebBoard;
    return std::nullopt;
}

// Group given read and write access to the scanners, so that no part of the
// stack needs root.
inline constexpr const char* kUdevScannerGroup = "scanner";

// The udev line that opens one match-table entry to the scanner group.
inline std::string udevRuleLine(const UsbMatchEntry& entry) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex4 = [](uint16_t v) {
        std::string s(4, '0');
        for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 0xF];
        return s;
    };
    return "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" + hex4(entry.vendorId) +
           "\", ATTR{idProduct}==\"" + hex4(entry.productId) + "\", MODE=\"0660\", GROUP=\"" +
           kUdevScannerGroup + "\"";
}

}  // namespace kvmgr::usb

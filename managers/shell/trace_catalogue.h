// The numbered catalogue of the USB manager's trace records: a trace call keeps
// only a number and three data words; the number's format text turns them into
// a line when the record is printed (realtime echo or dump).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvmgr {

// One row of a catalogue: its number and its format.
struct CatalogueRow {
    int id;
    const char* format;
};

// A whole catalogue, rows numbered 0 to count-1 in order; row 0 is the text
// printed for a number outside it. Each manager has its own.
struct TraceCatalogueRef {
    const CatalogueRow* rows = nullptr;
    int count = 0;

    bool contains(int id) const { return id >= 0 && id < count; }
    const char* format(int id) const { return contains(id) ? rows[id].format : nullptr; }
    // The body of one record: the format of id applied to the data words, or
    // row 0 with id as its data word when id is outside the catalogue.
    void appendBody(std::string& out, int id, uint32_t data1, uint32_t data2, uint32_t data3) const;
};

class TraceCatalogue {
public:
    static constexpr int kEntryCount = 538;
    // Printed in place of a number outside the table, with that number as its
    // first data word.
    static constexpr int kInvalidTraceId = 0;
    // Empty format: the record's attached text is the whole line.
    static constexpr int kFreeTextId = 207;
    static constexpr int kThreadCreateFailedId = 208;
    static constexpr int kThreadCreatedId = 224;
    // "%s To %s" attached to these: a controller state change, and one made
    // while a reconnect replays the application's last state.
    static constexpr int kStateChangeId = 429;
    static constexpr int kStateReplayId = 430;
    // Last row; the dump thread relies on it to know the table is whole.
    static constexpr int kSentinelId = 537;
    static constexpr const char* kSentinelText = "This trace should never be displayed";

    static bool contains(int id) { return id >= 0 && id < kEntryCount; }

    // The USB manager's catalogue as a whole.
    static TraceCatalogueRef table();

    // The format text of id, or nullptr for a number outside the table.
    static const char* format(int id);

    // Appends the body of one record: the format of id applied to the data
    // words, or entry 0 with id as its data word when id is outside the table.
    static void appendBody(std::string& out, int id, uint32_t data1, uint32_t data2,
                           uint32_t data3);

    // Appends what a record carries after its body: with textFlag the bytes as
    // they are, otherwise each byte as two hexadecimal digits and a blank.
    static void appendAttached(std::string& out, const uint8_t* bytes, std::size_t length,
                               bool textFlag);
};

}  // namespace kvmgr

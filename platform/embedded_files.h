// Default files that a library carries inside itself and writes out at start-up.
//
// The build (zq_embed_files in cmake/ZqEmbed.cmake) stores each file either
// as an LZMA "alone" stream or as its plain bytes, in a table whose order is
// the order the build lists them in. The type of an entry names its target
// folder and the condition under which it is written; choosing folders and
// conditions is the owner's business, writing one entry safely is ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// LZMA "alone" header: properties byte, dictionary size (u32 LE), unpacked
// size (u64 LE), then the compressed data.
inline constexpr std::size_t kLzmaHeaderSize = 13;
inline constexpr std::size_t kLzmaDictionaryOffset = 1;
inline constexpr std::size_t kLzmaUnpackedSizeOffset = 5;
// lc=3, lp=0, pb=2: (pb * 5 + lp) * 9 + lc.
inline constexpr std::uint8_t kLzmaPropertiesByte = 0x5D;
inline constexpr std::uint32_t kLzmaDictionarySize = 8u << 20;  // 8 MiB
// Largest unpacked size we accept from a header; the largest default file is
// a few MiB, so anything near this is a corrupt header, not a file.
inline constexpr std::uint64_t kMaxUnpackedSize = 256u << 20;

// Result codes of unpacking, as the managers report them.
inline constexpr int kUnpackOk = 0;
inline constexpr int kUnpackShortWrite = -1012;       // target written only in part
inline constexpr int kUnpackDecodeFailed = -1013;     // stream corrupt or cut short
inline constexpr int kUnpackPatchCopyFailed = -1015;  // patch file could not be copied
inline constexpr int kUnpackTargetNotCreatable = -1019;

struct EmbeddedFile {
    const char* name;  // the file name it is written under, e.g. "CAL.INI"
    const char* type;  // its group, e.g. "INHVE", "INBIN", "DTD"
    bool compressed;   // an LZMA "alone" stream; otherwise the file as it is
    const std::uint8_t* data;
    std::size_t size;
};

// A generated table; see zq_embed_files.
struct EmbeddedFileTable {
    const EmbeddedFile* entries;
    std::size_t count;

    const EmbeddedFile* begin() const { return entries; }
    const EmbeddedFile* end() const { return entries + count; }
    // The entry of that name (and type, unless empty); nullptr if none.
    const EmbeddedFile* find(std::string_view name, std::string_view type = {}) const;
};

// Receives each message of an unpack in the managers' wording, e.g.
// "Unable to decompress resource %s: %d, %d, %d". The managers collect them in
// their start-up message list.
// \todo Once the event log exists, owners forward failures to it as well.
using UnpackMessages = std::function<void(std::string_view)>;

// The file's bytes: decoded for a compressed entry, copied for a plain one.
// kUnpackOk, or kUnpackDecodeFailed with a message.
int decodeEmbeddedFile(const EmbeddedFile& entry, std::vector<std::uint8_t>& out,
                       const UnpackMessages& messages = {});

// Writes one entry to targetPath. A file of the target's file name in
// patchFolder (empty: no patch lookup) is copied there in its place. The
// target's folder is created when missing. The data goes to a temporary file
// in the target's folder, which replaces the target only when it is complete
// and has the size the header promised; on any failure the previous target
// stays as it was. A read-only target is replaced too.
// Returns kUnpackOk or one of the codes above; kUnpackTargetNotCreatable
// means the folder cannot take files, and owners stop unpacking into it.
int unpackEmbeddedFile(const EmbeddedFile& entry, const std::string& targetPath,
                       const std::string& patchFolder, const UnpackMessages& messages = {});

}  // namespace platform

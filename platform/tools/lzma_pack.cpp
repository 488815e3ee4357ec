// Build tool: packs default files into a library.
//
//   lzma_pack IN OUT
//       writes IN to OUT as an LZMA "alone" stream.
//   lzma_pack --table NAME --source OUT.cpp --header OUT.h ENTRY...
//       writes a table of embedded files, in the order given. ENTRY is
//       "compressed:TYPE:PATH" or "plain:TYPE:PATH"; the entry's name is the
//       file name of PATH.
//
// The stream header is written here rather than by lzma_alone_encoder so
// that it always carries the unpacked size (the alone encoder writes "unknown")
// and the fixed properties the readers expect: 0x5D, an 8 MiB dictionary.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeaderSize = 13;
constexpr std::uint8_t kPropertiesByte = 0x5D;  // lc=3, lp=0, pb=2
constexpr std::uint32_t kDictionarySize = 8u << 20;
constexpr std::uint32_t kPreset = 9;
constexpr int kBytesPerLine = 16;

bool readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

bool compress(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kPreset)) return false;
    options.dict_size = kDictionarySize;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
#ifdef LZMA_FILTER_LZMA1EXT
    // The header carries the size, so the stream ends without an end
    // marker, as every reader of the format accepts.
    options.ext_flags = 0;
    options.ext_size_low = static_cast<std::uint32_t>(in.size());
    options.ext_size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.size()) >> 32);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
#else
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
#endif

    out.assign(kHeaderSize, 0);
    out[0] = kPropertiesByte;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(kDictionarySize >> (8 * i));
    const std::uint64_t size = in.size();
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = in.data();
    stream.avail_in = in.size();
    std::uint8_t chunk[65536];
    lzma_ret rc;
    do {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        rc = lzma_code(&stream, LZMA_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    } while (rc == LZMA_OK);
    lzma_end(&stream);
    return rc == LZMA_STREAM_END;
}

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string cString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int packOne(const std::string& in, const std::string& out) {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> packed;
    if (!readFile(in, data) || !compress(data, packed)) {
        std::fprintf(stderr, "lzma_pack: cannot pack %s\n", in.c_str());
        return 1;
    }
    return writeFile(out, std::string(packed.begin(), packed.end())) ? 0 : 1;
}

int writeTable(const std::string& table, const std::string& source, const std::string& header,
               const std::vector<std::string>& entries) {
    std::string blobs;
    std::string rows;
    int index = 0;
    for (const auto& entry : entries) {
        const auto first = entry.find(':');
        const auto second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) {
            std::fprintf(stderr, "lzma_pack: bad entry %s\n", entry.c_str());
            return 1;
        }
        const std::string kind = entry.substr(0, first);
        const std::string type = entry.substr(first + 1, second - first - 1);
        const std::string path = entry.substr(second + 1);
        if (kind != "compressed" && kind != "plain") {
            std::fprintf(stderr, "lzma_pack: bad entry %s\n", entry.c_str());
            return 1;
        }
        std::vector<std::uint8_t> data;
        if (!readFile(path, data)) {
            std::fprintf(stderr, "lzma_pack: cannot read %s\n", path.c_str());
            return 1;
        }
        const bool compressed = kind == "compressed";
        if (compressed) {
            std::vector<std::uint8_t> packed;
            if (!compress(data, packed)) {
                std::fprintf(stderr, "lzma_pack: cannot pack %s\n", path.c_str());
                return 1;
            }
            data.swap(packed);
        }
        const std::string blob = "kBlob" + std::to_string(index++);
        blobs += "const std::uint8_t " + blob + "[] = {";
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i % kBytesPerLine == 0) blobs += "\n   ";
            char byte[8];
            std::snprintf(byte, sizeof byte, " 0x%02x,", data[i]);
            blobs += byte;
        }
        if (data.empty()) blobs += "0";  // no empty arrays in C++; the size below stays 0
        blobs += "\n};\n";
        rows += "    {" + cString(fileName(path)) + ", " + cString(type) + ", " +
                (compressed ? "true" : "false") + ", " + blob + ", " + std::to_string(data.size()) + "},\n";
    }
    if (entries.empty()) rows = "    {nullptr, nullptr, false, nullptr, 0},\n";

    const std::string declaration = "extern const platform::EmbeddedFileTable " + table + ";\n";
    const std::string head = "// Generated by lzma_pack; do not edit.\n#pragma once\n\n"
                             "#include \"platform/embedded_files.h\"\n\nnamespace zq_embedded {\n" +
                             declaration + "}  // namespace zq_embedded\n";
    const std::string body = "// Generated by lzma_pack; do not edit.\n#include \"" + fileName(header) +
                             "\"\n\nnamespace zq_embedded {\nnamespace {\n" + blobs +
                             "const platform::EmbeddedFile kEntries[] = {\n" + rows + "};\n}  // namespace\n\n" +
                             "const platform::EmbeddedFileTable " + table + "{kEntries, " +
                             std::to_string(entries.size()) + "};\n}  // namespace zq_embedded\n";
    return writeFile(header, head) && writeFile(source, body) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0].rfind("--", 0) != 0) return packOne(args[0], args[1]);

    std::string table, source, header;
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--table" && hasValue) {
            table = args[++i];
        } else if (args[i] == "--source" && hasValue) {
            source = args[++i];
        } else if (args[i] == "--header" && hasValue) {
            header = args[++i];
        } else {
            entries.push_back(args[i]);
        }
    }
    if (table.empty() || source.empty() || header.empty()) {
        std::fprintf(stderr,
                     "usage: lzma_pack IN OUT\n"
                     "       lzma_pack --table NAME --source OUT.cpp --header OUT.h "
                     "compressed|plain:TYPE:PATH...\n");
        return 2;
    }
    return writeTable(table, source, header, entries);
}

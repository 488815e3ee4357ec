#include "platform/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/text.h"

namespace platform::ini {

namespace {

// A file whose mtime lies this close to the moment it was parsed may change
// again within the same timestamp tick (and, after a rename, reuse an inode
// and a size), so its parse is not trusted from the cache. Two seconds cover
// the coarsest timestamps of the file systems the stack may meet.
constexpr int64_t kRacyWindowNs = 2'000'000'000;
constexpr size_t kMaxCachedFiles = 64;
constexpr size_t kReadChunkBytes = 65536;
constexpr mode_t kDefaultCreateMode = 0666;  // narrowed by the process umask
constexpr mode_t kFallbackUmask = 022;
constexpr const char* kLineEnd = "\r\n";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";


std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// One pair of matching quotes around a value is not part of it.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// A non-comment line of a section body: "key=value", or a line without '='
// that a section read lists but no key read finds.
struct Entry {
    std::string key;  // the whole trimmed line when it has no '='
    std::string value;
    size_t line;
    bool assigns;
};

// Lines above the first header form the section named "", which has no
// header line of its own.
constexpr size_t kNoHeader = static_cast<size_t>(-1);

struct Section {
    std::string name;
    size_t header;  // line of "[name]", or kNoHeader
    size_t end;     // first line after the body
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byKey;  // lowered key -> first entry

    size_t bodyStart() const { return header == kNoHeader ? 0 : header + 1; }
    size_t firstLine() const { return header == kNoHeader ? 0 : header; }
};

struct Document {
    std::vector<std::string> lines;
    std::vector<Section> sections;
    std::unordered_map<std::string, size_t> byName;  // lowered name -> first section

    const Section* find(std::string_view name) const {
        auto it = byName.find(lowered(trim(name)));
        return it == byName.end() ? nullptr : &sections[it->second];
    }
    const Entry* find(const Section& section, std::string_view key) const {
        auto it = section.byKey.find(lowered(trim(key)));
        return it == section.byKey.end() ? nullptr : &section.entries[it->second];
    }
};

enum class LineKind { Other, Comment, Header, Key };

struct LineInfo {
    LineKind kind = LineKind::Other;
    std::string_view name;  // section name or key
    std::string_view value;
};

LineInfo classify(std::string_view raw) {
    LineInfo info;
    std::string_view text = trim(raw);
    if (text.empty()) return info;
    if (text.front() == ';') {
        info.kind = LineKind::Comment;
    } else if (text.front() == '[') {
        info.kind = LineKind::Header;
        size_t close = text.find(']');
        info.name = trim(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else if (size_t eq = text.find('='); eq != std::string_view::npos) {
        info.kind = LineKind::Key;
        info.name = trim(text.substr(0, eq));
        info.value = trim(text.substr(eq + 1));
    } else {
        info.name = text;
    }
    return info;
}

void index(Document& doc) {
    doc.sections.clear();
    doc.byName.clear();
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        std::string_view raw = doc.lines[i];
        if (i == 0 && raw.substr(0, kUtf8Bom.size()) == kUtf8Bom) raw.remove_prefix(kUtf8Bom.size());
        LineInfo info = classify(raw);
        if (info.kind == LineKind::Header) {
            if (!doc.sections.empty()) doc.sections.back().end = i;
            doc.sections.push_back(Section{std::string(info.name), i, doc.lines.size(), {}, {}});
            doc.byName.emplace(lowered(info.name), doc.sections.size() - 1);
        } else if (info.kind == LineKind::Key || info.kind == LineKind::Other) {
            if (info.kind == LineKind::Other && info.name.empty()) continue;  // blank line
            if (doc.sections.empty()) {
                doc.sections.push_back(Section{std::string(), kNoHeader, doc.lines.size(), {}, {}});
                doc.byName.emplace(std::string(), 0);
            }
            Section& section = doc.sections.back();
            const bool assigns = info.kind == LineKind::Key;
            section.entries.push_back(Entry{std::string(info.name), std::string(info.value), i, assigns});
            if (assigns) section.byKey.emplace(lowered(info.name), section.entries.size() - 1);
        }
    }
}

std::shared_ptr<Document> parse(std::string_view content) {
    auto doc = std::make_shared<Document>();
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        size_t stop = nl == std::string_view::npos ? content.size() : nl;
        std::string_view line = content.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        doc->lines.emplace_back(line);
        start = stop + 1;
    }
    index(*doc);
    return doc;
}

std::string serialize(const Document& doc) {
    std::string out;
    for (const std::string& line : doc.lines) {
        out += line;
        out += kLineEnd;
    }
    return out;
}

// ---- file stamps and the parsed-file cache --------------------------------

struct Stamp {
    int64_t mtimeNs = 0;
    int64_t size = 0;
    ino_t inode = 0;
    dev_t device = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
    return Stamp{int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size), st.st_ino,
                 st.st_dev};
}

int64_t wallClockNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A parse kept with the bytes it came from: a file read again whose stamp is
// not trusted but whose bytes are the same needs no new parse.
struct CacheEntry {
    Stamp stamp;
    int64_t openedAtNs;
    std::shared_ptr<const Document> doc;
    std::string content;
};

std::mutex cacheLock;
std::unordered_map<std::string, CacheEntry> cache;

const std::shared_ptr<const Document>& emptyDocument() {
    static const std::shared_ptr<const Document> empty = std::make_shared<Document>();
    return empty;
}

bool readAll(int fd, std::string& out) {
    char chunk[kReadChunkBytes];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(chunk, size_t(n));
    }
}

// The parsed content of a resolved path; an empty document when the file is
// missing or unreadable.
std::shared_ptr<const Document> load(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return emptyDocument();
    {
        std::lock_guard lock(cacheLock);
        auto it = cache.find(path);
        if (it != cache.end() && it->second.stamp == stampOf(st) &&
            it->second.stamp.mtimeNs + kRacyWindowNs < it->second.openedAtNs)
            return it->second.doc;
    }
    // Files are only ever replaced, never changed in place, so whatever the
    // open finds is one complete version.
    int64_t openedAt = wallClockNs();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return emptyDocument();
    std::string content;
    bool ok = ::fstat(fd, &st) == 0 && readAll(fd, content);
    ::close(fd);
    if (!ok) return emptyDocument();
    {
        std::lock_guard lock(cacheLock);
        auto it = cache.find(path);
        if (it != cache.end() && it->second.content == content) {
            it->second.stamp = stampOf(st);
            it->second.openedAtNs = openedAt;
            return it->second.doc;
        }
    }
    std::shared_ptr<const Document> doc = parse(content);
    std::lock_guard lock(cacheLock);
    if (cache.size() >= kMaxCachedFiles) cache.clear();
    cache[path] = CacheEntry{stampOf(st), openedAt, doc, std::move(content)};
    return doc;
}

void forget(const std::string& path) {
    std::lock_guard lock(cacheLock);
    cache.erase(path);
}

// Keeps the document just written as the parse of the bytes written, for the
// next read of the file to find when the bytes are still the same. Only a
// document whose lines hold no line feed reads back as itself. Its stamp
// matches no file: the file is read again before the parse is used.
void remember(const std::string& path, Document doc, std::string content) {
    const bool readsBack = std::none_of(doc.lines.begin(), doc.lines.end(),
                                        [](const std::string& line) { return line.find('\n') != std::string::npos; });
    std::lock_guard lock(cacheLock);
    if (!readsBack) {
        cache.erase(path);
        return;
    }
    if (cache.size() >= kMaxCachedFiles) cache.clear();
    cache[path] = CacheEntry{Stamp{}, 0, std::make_shared<const Document>(std::move(doc)), std::move(content)};
}

// ---- copying into caller buffers -----------------------------------------

uint32_t copyString(std::string_view text, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return uint32_t(n);
}

// list holds NUL-terminated names; the copy ends with a second NUL and is cut
// so that both NULs fit.
uint32_t copyList(const std::string& list, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        if (list.empty()) buffer[1] = '\0';
        return uint32_t(list.size());
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

// ---- writing ---------------------------------------------------------------

mode_t processUmask() {
    // umask() can only be read by setting it, which would race with other
    // threads; the kernel reports it here instead.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                std::fclose(f);
                return mode_t(value);
            }
        }
        std::fclose(f);
    }
    return kFallbackUmask;
}

bool writeFully(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Writes data to a new file beside path and renames it over path.
bool replaceFile(const std::string& path, const std::string& data, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 && writeFully(fd, data);
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// Holds an flock on the folder of a file for the time of one
// read-change-replace, so writers in any thread or process take turns.
class FolderLock {
public:
    explicit FolderLock(const std::string& path) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A resolved target for writing: symbolic links are followed, so the link
// stays and the file it names is replaced.
std::string writeTarget(std::string_view file) {
    std::string path = resolvePath(file);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

// A value written into one line must not start another.
std::string_view oneLine(std::string_view value) {
    return value.substr(0, value.find_first_of("\r\n"));
}

// Applies a change to the current content under the folder lock and writes the
// result. mode, when given, is the exact mode of the file.
template <typename F>
bool modify(std::string_view file, std::optional<mode_t> mode, F&& change) {
    std::string path = writeTarget(file);
    if (path.empty()) return false;
    FolderLock lock(path);
    if (!lock.held()) return false;
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0;
    Document doc = *load(path);
    if (!change(doc)) return true;
    mode_t fileMode = mode ? *mode : existed ? (st.st_mode & 07777) : (kDefaultCreateMode & ~processUmask());
    std::string content = serialize(doc);
    bool ok = replaceFile(path, content, fileMode);
    if (ok)
        remember(path, std::move(doc), std::move(content));
    else
        forget(path);
    return ok;
}

const Section* findSection(const Document& doc, std::string_view name) { return doc.find(name); }

// Each change returns whether it altered the document; all re-index.
bool setValue(Document& doc, std::string_view section, std::string_view key, std::string_view value) {
    std::string line = std::string(trim(key)) + "=" + std::string(trim(oneLine(value)));
    if (const Section* s = findSection(doc, section)) {
        if (const Entry* e = doc.find(*s, key)) {
            std::string replaced = e->key + "=" + std::string(trim(oneLine(value)));
            if (doc.lines[e->line] == replaced) return false;
            doc.lines[e->line] = std::move(replaced);
        } else {
            size_t at = s->end;
            while (at > s->bodyStart() && trim(doc.lines[at - 1]).empty()) --at;
            doc.lines.insert(doc.lines.begin() + ptrdiff_t(at), std::move(line));
        }
    } else {
        doc.lines.push_back("[" + std::string(trim(section)) + "]");
        doc.lines.push_back(std::move(line));
    }
    index(doc);
    return true;
}

bool removeKey(Document& doc, std::string_view section, std::string_view key) {
    const Section* s = findSection(doc, section);
    const Entry* e = s ? doc.find(*s, key) : nullptr;
    if (!e) return false;
    doc.lines.erase(doc.lines.begin() + ptrdiff_t(e->line));
    index(doc);
    return true;
}

bool removeSection(Document& doc, std::string_view section) {
    const Section* s = findSection(doc, section);
    if (!s) return false;
    doc.lines.erase(doc.lines.begin() + ptrdiff_t(s->firstLine()), doc.lines.begin() + ptrdiff_t(s->end));
    index(doc);
    return true;
}

bool replaceSection(Document& doc, std::string_view section, const char* entries) {
    std::vector<std::string> body;
    for (const char* p = entries; *p; p += std::strlen(p) + 1) body.emplace_back(oneLine(p));
    const Section* s = findSection(doc, section);
    if (!s) {
        doc.lines.push_back("[" + std::string(trim(section)) + "]");
        doc.lines.insert(doc.lines.end(), body.begin(), body.end());
    } else {
        auto first = doc.lines.begin() + ptrdiff_t(s->bodyStart());
        auto last = doc.lines.begin() + ptrdiff_t(s->end);
        // Blank lines that separate this section from the next one stay.
        while (last > first && trim(*(last - 1)).empty()) --last;
        first = doc.lines.erase(first, last);
        doc.lines.insert(first, body.begin(), body.end());
    }
    index(doc);
    return true;
}

std::string defaultText(const char* value) {
    if (!value) return {};
    std::string_view text(value);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// ---- the profile functions ---------------------------------------------------

uint32_t getString(const char* section, const char* key, const char* defaultValue, char* buffer, uint32_t size,
                   const char* file) {
    if (!buffer || size == 0 || !file) return 0;
    auto doc = load(resolvePath(file));
    if (!section) {
        std::string list;
        for (const Section& s : doc->sections)
            if (s.header != kNoHeader) list.append(s.name).push_back('\0');
        return copyList(list, buffer, size);
    }
    const Section* s = doc->find(section);
    if (!s) return copyString(defaultText(defaultValue), buffer, size);  // a list read too
    if (!key) {
        std::string list;
        for (const Entry& e : s->entries)
            if (e.assigns) list.append(e.key).push_back('\0');
        return copyList(list, buffer, size);
    }
    const Entry* e = doc->find(*s, key);
    if (!e) return copyString(defaultText(defaultValue), buffer, size);
    return copyString(unquote(e->value), buffer, size);
}

int32_t parseInt(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    uint32_t total = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        total = total * 10u + uint32_t(c - '0');  // wraps like the original conversion
    }
    return static_cast<int32_t>(negative ? 0u - total : total);
}

int32_t getInt(const char* section, const char* key, int32_t defaultValue, const char* file) {
    if (!section || !key || !file) return defaultValue;
    auto doc = load(resolvePath(file));
    const Section* s = doc->find(section);
    const Entry* e = s ? doc->find(*s, key) : nullptr;
    if (!e) return defaultValue;
    std::string_view value = unquote(e->value);
    return value.empty() ? defaultValue : parseInt(value);
}

uint32_t getSection(const char* section, char* buffer, uint32_t size, const char* file) {
    if (!buffer || size == 0 || !section || !file) return 0;
    auto doc = load(resolvePath(file));
    std::string list;
    if (const Section* s = doc->find(section))
        for (const Entry& e : s->entries) {
            list.append(e.key);
            if (e.assigns) list.append("=").append(e.value);
            list.push_back('\0');
        }
    return copyList(list, buffer, size);
}

uint32_t getSectionNames(char* buffer, uint32_t size, const char* file) {
    return getString(nullptr, nullptr, nullptr, buffer, size, file);
}

bool writeString(const char* section, const char* key, const char* value, const char* file) {
    if (!file) return false;
    if (!section) return key == nullptr && value == nullptr;  // only a flush request
    if (!key) return modify(file, std::nullopt, [&](Document& d) { return removeSection(d, section); });
    if (!value) return modify(file, std::nullopt, [&](Document& d) { return removeKey(d, section, key); });
    return modify(file, std::nullopt, [&](Document& d) { return setValue(d, section, key, value); });
}

bool writeSection(const char* section, const char* entries, const char* file) {
    if (!file || !section) return false;
    if (!entries) return modify(file, std::nullopt, [&](Document& d) { return removeSection(d, section); });
    return modify(file, std::nullopt, [&](Document& d) { return replaceSection(d, section, entries); });
}

bool flush(const char* file) {
    if (!file) return false;
    std::string path = resolvePath(file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// ---- conveniences ------------------------------------------------------------

std::string getString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::string_view file) {
    auto doc = load(resolvePath(file));
    const Section* s = doc->find(section);
    const Entry* e = s ? doc->find(*s, key) : nullptr;
    if (!e) return defaultText(std::string(defaultValue).c_str());
    return std::string(unquote(e->value));
}

int32_t getInt(std::string_view section, std::string_view key, int32_t defaultValue, std::string_view file) {
    return getInt(std::string(section).c_str(), std::string(key).c_str(), defaultValue, std::string(file).c_str());
}

std::vector<std::string> getSectionNames(std::string_view file) {
    std::vector<std::string> names;
    for (const Section& s : load(resolvePath(file))->sections)
        if (s.header != kNoHeader) names.push_back(s.name);
    return names;
}

std::vector<std::string> getKeyNames(std::string_view section, std::string_view file) {
    std::vector<std::string> keys;
    auto doc = load(resolvePath(file));
    if (const Section* s = doc->find(section))
        for (const Entry& e : s->entries)
            if (e.assigns) keys.push_back(e.key);
    return keys;
}

bool writeString(std::string_view section, std::string_view key, std::string_view value, std::string_view file) {
    return modify(file, std::nullopt, [&](Document& d) { return setValue(d, section, key, value); });
}

bool writeStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& keys,
                  std::string_view file) {
    return modify(file, std::nullopt, [&](Document& d) {
        bool changed = false;
        for (const auto& [key, value] : keys) changed = setValue(d, section, key, value) || changed;
        return changed;
    });
}

bool deleteKey(std::string_view section, std::string_view key, std::string_view file) {
    return modify(file, std::nullopt, [&](Document& d) { return removeKey(d, section, key); });
}

bool deleteSection(std::string_view section, std::string_view file) {
    return modify(file, std::nullopt, [&](Document& d) { return removeSection(d, section); });
}

void clearCache() {
    std::lock_guard lock(cacheLock);
    cache.clear();
}

namespace detail {

bool writeStringWithMode(std::string_view section, std::string_view key, const char* value, std::string_view file,
                         unsigned mode) {
    return modify(file, mode_t(mode), [&](Document& d) {
        return value ? setValue(d, section, key, value) : removeKey(d, section, key);
    });
}

}  // namespace detail

}  // namespace platform::ini

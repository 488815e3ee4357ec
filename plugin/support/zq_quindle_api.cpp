/*
 * Binds a shared library at run time and forwards each operation to the matching export together
 * with the open handle. Load fills a table of entry points indexed by export id, OpenHandleEx
 * obtains the handle, and the operations refuse to call until both their entry and the handle are
 * there. CloseHandle calls through the same table, so it has to run before the library is
 * unloaded. The library search folder is changed around the load and around the open call. Most
 * operation bodies are generated: the operation tables are expanded once to check the types and
 * once more to define the members.
 */
#include "plugin/support/zq_quindle_api.h"

#include <cstring>
#include <type_traits>

#include "platform/paths.h"

namespace {

using LongGet = int32_t(PrandekHandle*);
using LongSet = int32_t(PrandekHandle*, int32_t);
using TextGet = int32_t(PrandekHandle*, char*, int32_t);
using TextSet = int32_t(PrandekHandle*, const char*);
using PathGet = int32_t(PrandekHandle*, char*);
using BytesGet = int32_t(PrandekHandle*, void*, int32_t, int32_t*);
using BytesSet = int32_t(PrandekHandle*, const void*, uint32_t);
using ImageGet = const void*(PrandekHandle*);
using ImageSet = int32_t(PrandekHandle*, intptr_t);
using LongsGet = int32_t(PrandekHandle*, int32_t*, uint32_t, uint32_t*);
using LongsSet = int32_t(PrandekHandle*, const int32_t*, uint32_t);
using DevicesGet = int32_t(PrandekHandle*, uint32_t*);
using OpenEx = intptr_t(int32_t, const char*, const char*, int32_t);
using Open = intptr_t();
using Close = void(PrandekHandle*);
using CallBacksSet = int32_t(PrandekHandle*, const ZQCallbackTable*);
using LastErrorGet = int32_t();

// The export types of each shape; checked against zq.h below.
using ShapeGET32 = LongGet;
using ShapeSET32 = LongSet;
using ShapeCMD = LongGet;
using ShapeGET16 = LongGet;
using ShapeSET16 = LongSet;
using ShapeGETTEXT = TextGet;
using ShapeSETTEXT = TextSet;
using ShapeGETBUF = TextGet;
using ShapeGETPATH = PathGet;
using ShapeGETBYTES = BytesGet;
using ShapeSETBYTES = BytesSet;
using ShapeGETIMG = ImageGet;
using ShapeSETIMG = ImageSet;
using ShapeGETLONGS = LongsGet;
using ShapeSETLONGS = LongsSet;
using ShapeGETDEVICES = DevicesGet;

// First expansion of the tables, for checking only. Operations written by hand produce nothing
// here; the exports called from the hand-written members below have their own assertions after it.
#define ZQ_OPERATION_BY_HAND(op)
// Entry points are kept as untyped pointers, so a wrong signature would compile and then pass the
// wrong arguments. Comparing the declaration in zq.h with the shape's type stops that at build
// time. The export is named only inside decltype, which is not evaluated, so the check needs no
// linking against the library.
#define ZQ_OPERATION(shape, op, ex, desc)                                              \
    static_assert(std::is_same_v<decltype(&::ex), Shape##shape*>, #op " calls " #ex   \
                                                                     " with the wrong shape");
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"
static_assert(std::is_same_v<decltype(&::ZQOpenHandleEx), OpenEx*>);
static_assert(std::is_same_v<decltype(&::ZQOpenHandle), Open*>);
static_assert(std::is_same_v<decltype(&::ZQCloseHandle), Close*>);
static_assert(std::is_same_v<decltype(&::ZQSetCallBacks), CallBacksSet*>);
static_assert(std::is_same_v<decltype(&::ZQGetLastError), LastErrorGet*>);

// The position of a name is its slot in entries_, so the order here has to agree with the kExport_
// ids the members use for their lookups.
constexpr const char* kExportNames[] = {
#define ZQ_EXPORT(name) #name,
#include "plugin/support/zq_api_exports.def"
#undef ZQ_EXPORT
};
// Load runs up to kExportCount over this table, so a shorter one would be read past its end.
static_assert(std::size(kExportNames) == kExportCount);
// ZQOpenHandle, ZQOpenHandleEx and every export an operation calls.
static_assert(kExportCount == 230);

// The search folder as the loader takes it: a host's Windows folder resolved.
std::string searchFolder(const std::string& folder) { return folder.empty() ? folder : platform::resolvePath(folder); }

}  // namespace

// The current directory is saved in the initializer list, before the body replaces it, so the
// destructor has the earlier value to put back. An empty folder is handed on as an empty string
// without being resolved.
DLLDirPop::DLLDirPop(const std::string& folder) : saved_(platform::libraryDirectory()) {
    platform::setLibraryDirectory(searchFolder(folder));
}

DLLDirPop::~DLLDirPop() {
    if (!saved_.empty()) platform::setLibraryDirectory(saved_);
}

// The close goes through pointers into the library, so it must come before the unload.
CZQQuindleAPI::~CZQQuindleAPI() {
    CloseHandle();
    module_.unload();
}

// Once a library is loaded, a further call returns true at once and ignores its folder; call
// Unload first to load from elsewhere.
bool CZQQuindleAPI::Load(const std::string& folder) {
    if (IsLoaded()) return true;
    // Cleared before the attempt, so that a failed load leaves no entry behind and the operations
    // answer as not available.
    entries_.fill(nullptr);
    handle_ = nullptr;
    // Kept because OpenHandleEx searches the same folder again.
    loadFolder_ = folder;
    // The parts are joined as they are, so the folder has to bring its own trailing separator. An
    // empty folder leaves the bare library name.
    const std::string path = folder + kInterfaceLibraryName;
    {
        // The enclosing block ends right after the load, which limits the changed search folder to
        // that one call.
        DLLDirPop searchInFolder(folder);
        // A folder given as a Linux path makes the name a path, tried in that
        // folder only; a Windows one is found through the search folder.
        module_ = platform::Library::load(path.find('/') != std::string::npos ? platform::resolvePath(path) : path);
    }
    if (!module_.valid()) return false;
    // A missing export does not fail the load. Each member tests the entries it needs, and
    // BoundCount tells how many were found.
    for (int id = 0; id < kExportCount; ++id) entries_[id] = module_.symbol(kExportNames[id]);
    return true;
}

// Clears the entries before the library goes, so no pointer into unloaded code stays behind. The
// handle is not closed here: call CloseHandle first, because without its entry it can only forget
// the handle.
bool CZQQuindleAPI::Unload() {
    if (!IsLoaded()) return true;
    entries_.fill(nullptr);
    module_.unload();
    return true;
}

// Counts the entries that are not null; a result below kExportCount means that some exports were
// not found.
int CZQQuindleAPI::BoundCount() const {
    int count = 0;
    for (void* e : entries_) count += e != nullptr;
    return count;
}

// Returns the handle as a positive number, or the zero or negative result of a failed open. While
// a handle is held, a further call returns that same handle and ignores its arguments.
int64_t CZQQuindleAPI::OpenHandleEx(int32_t deviceType, const char* trkBaseWrite, const char* trkBaseConfig,
                                    int32_t openFlags) {
    if (handle_) return reinterpret_cast<intptr_t>(handle_);

    // The load folder is searched again while the library opens. The earlier directory is put back
    // before the result is examined, so this happens on failure too.
    savedSearchFolder_ = platform::libraryDirectory();
    platform::setLibraryDirectory(searchFolder(loadFolder_));
    // This value stays when neither open export was found, for instance when no library is loaded.
    intptr_t result = kZqNotAvailable;
    // The extended export is preferred. The plain one takes no arguments, so all four parameters
    // are dropped when it has to stand in.
    if (auto* openEx = entry<OpenEx>(kExport_ZQOpenHandleEx))
        result = openEx(deviceType, trkBaseWrite, trkBaseConfig, openFlags);
    else if (auto* open = entry<Open>(kExport_ZQOpenHandle))
        result = open();
    platform::setLibraryDirectory(savedSearchFolder_);

    // Every negative result is a failure, the manager's own start results
    // (-1011, -1023) as much as the library's.
    if (result <= 0) return result;
    // Only a positive result gets here. After a failure handle_ is still null, so a later call
    // tries to open again.
    handle_ = reinterpret_cast<PrandekHandle*>(result);

    // Opening the event only tests whether one of that name exists. If so, the extra handle is
    // closed at once and connectedEvent_ is left alone; otherwise the event created here is kept
    // until CloseHandle.
    platform::Handle existing = platform::openEvent(kConnectedEventName);
    if (existing.valid())
        existing.close();
    else
        connectedEvent_ = platform::createEvent(false, false, kConnectedEventName);
    return result;
}

// Returns 0 after a real close and kCloseHandleNothingOpen when there is no handle or no close
// export. In the second case the handle is merely dropped.
int32_t CZQQuindleAPI::CloseHandle() {
    auto* close = entry<Close>(kExport_ZQCloseHandle);
    if (!handle_ || !close) {
        handle_ = nullptr;
        return kCloseHandleNothingOpen;
    }
    if (auto* setCallBacks = entry<CallBacksSet>(kExport_ZQSetCallBacks)) {
        // No callback of the plug-in runs once the close has begun.
        ZQCallbackTable none;
        std::memset(&none, 0, sizeof none);
        setCallBacks(handle_, &none);
    }
    // The handle is cleared after the close, so a second call, such as the one from the
    // destructor, finds nothing open and does not close it twice.
    close(handle_);
    connectedEvent_.close();
    handle_ = nullptr;
    return 0;
}

// A null table is refused with the same code as a missing handle or export. To remove the
// callbacks, pass a zeroed table, as CloseHandle does.
int32_t CZQQuindleAPI::SetCallBacks(const ZQCallbackTable* table) {
    auto* f = entry<CallBacksSet>(kExport_ZQSetCallBacks);
    if (!handle_ || !f || !table) return ZQ_RESULT_NOT_OPEN;
    return f(handle_, table);
}

// The export takes no handle, yet one must be held. As in SetCallBacks, a refusal is
// ZQ_RESULT_NOT_OPEN and not the kZqNotAvailable of the generated wrappers.
int32_t CZQQuindleAPI::GetLastError() {
    auto* f = entry<LastErrorGet>(kExport_ZQGetLastError);
    if (!handle_ || !f) return ZQ_RESULT_NOT_OPEN;
    return f();
}

// True only when the getter and setter of both the pointer and the size were found. It looks at
// the entries alone, so it can be asked before a handle is open.
bool CZQQuindleAPI::HasFrontColorImage() {
    return entries_[kExport_getZQimgFrontColorPtr] && entries_[kExport_setZQimgFrontColorPtr] &&
           entries_[kExport_getZQimgFrontColorSize] && entries_[kExport_setZQimgFrontColorSize];
}

// The same rule for the rear image, tested apart because a library may export one set without the
// other.
bool CZQQuindleAPI::HasRearColorImage() {
    return entries_[kExport_getZQimgRearColorPtr] && entries_[kExport_setZQimgRearColorPtr] &&
           entries_[kExport_getZQimgRearColorSize] && entries_[kExport_setZQimgRearColorSize];
}

// The wrappers: no handle or no export answers kZqNotAvailable at once.
#define ZQ_WRAPPER_ENTRY(shape, ex, missing)                       \
    auto* f = entry<Shape##shape>(kExport_##ex);                   \
    if (!handle_ || !f) return missing;

// ZQ_WRAPPER_ENTRY expands without braces of its own, so the f it declares stays in scope for the
// call, and its return leaves the operation itself.
#define ZQ_IMPLEMENT_GET32(op, ex)                                                     \
    int32_t CZQQuindleAPI::op() {                                                      \
        ZQ_WRAPPER_ENTRY(GET32, ex, kZqNotAvailable)                                    \
        return f(handle_);                                                             \
    }
// A command has the same call as a 32-bit getter; only the name of the shape differs.
#define ZQ_IMPLEMENT_CMD(op, ex) ZQ_IMPLEMENT_GET32(op, ex)
#define ZQ_IMPLEMENT_SET32(op, ex)                                                     \
    int32_t CZQQuindleAPI::op(int32_t value) {                                         \
        ZQ_WRAPPER_ENTRY(SET32, ex, kZqNotAvailable)                                    \
        return f(handle_, value);                                                      \
    }
// The not-available code is cut to 16 bits as well: -1023 reaches the caller as 64513. A library
// result of 65537 would come back as 1.
#define ZQ_IMPLEMENT_GET16(op, ex)                                                     \
    uint16_t CZQQuindleAPI::op() {                                                     \
        ZQ_WRAPPER_ENTRY(GET16, ex, static_cast<uint16_t>(kZqNotAvailable))            \
        return static_cast<uint16_t>(f(handle_));                                      \
    }
// Widening keeps the sign, so -1 arrives as -1 and not as 65535.
#define ZQ_IMPLEMENT_SET16(op, ex)                                                     \
    int32_t CZQQuindleAPI::op(int16_t value) {                                         \
        ZQ_WRAPPER_ENTRY(SET16, ex, kZqNotAvailable)                                    \
        return f(handle_, static_cast<int32_t>(value));                                \
    }
// Does without ZQ_WRAPPER_ENTRY because a missing handle or export must still be able to produce
// text: "-1023" with codeWhenEmpty, otherwise an empty string. An empty answer from the library
// gives its result code in the same way, for example "0". strnlen bounds the read even if the
// library fills the buffer without a terminator.
#define ZQ_IMPLEMENT_GETTEXT(op, ex)                                                   \
    std::string CZQQuindleAPI::op(bool codeWhenEmpty) {                                \
        std::string text;                                                              \
        int32_t code = kZqNotAvailable;                                                \
        if (auto* f = entry<ShapeGETTEXT>(kExport_##ex); handle_ && f) {               \
            char buffer[kTextGetterBufferSize] = {};                                   \
            code = f(handle_, buffer, kTextGetterBufferSize);                          \
            text.assign(buffer, strnlen(buffer, sizeof buffer));                       \
        }                                                                              \
        if (codeWhenEmpty && text.empty()) text = std::to_string(code);                \
        return text;                                                                   \
    }
// The pointer is passed on unchecked, null included.
#define ZQ_IMPLEMENT_SETTEXT(op, ex)                                                   \
    int32_t CZQQuindleAPI::op(const char* text) {                                      \
        ZQ_WRAPPER_ENTRY(SETTEXT, ex, kZqNotAvailable)                                  \
        return f(handle_, text);                                                       \
    }
// The library gets the caller's buffer directly, so size must not exceed its real capacity;
// GETPATH differs by going through a local buffer.
#define ZQ_IMPLEMENT_GETBUF(op, ex)                                                    \
    int32_t CZQQuindleAPI::op(char* buffer, int32_t size) {                            \
        ZQ_WRAPPER_ENTRY(GETBUF, ex, kZqNotAvailable)                                   \
        return f(handle_, buffer, size);                                               \
    }
// The library fills a whole path buffer, whatever the caller's size.
#define ZQ_IMPLEMENT_GETPATH(op, ex)                                                   \
    int32_t CZQQuindleAPI::op(char* buffer, int32_t size) {                            \
        ZQ_WRAPPER_ENTRY(GETPATH, ex, kZqNotAvailable)                                  \
        char path[ZQ_PATH_BUFFER_SIZE] = {};                                           \
        const int32_t result = f(handle_, path);                                       \
        if (!buffer || size <= 0) return ZQ_RESULT_BAD_ARGUMENT;                       \
        const size_t length = strnlen(path, sizeof path);                              \
        const size_t kept = std::min(length, static_cast<size_t>(size) - 1);           \
        std::memcpy(buffer, path, kept);                                               \
        buffer[kept] = '\0';                                                           \
        return kept < length ? ZQ_RESULT_BAD_ARGUMENT : result;                        \
    }
// When the wrapper answers kZqNotAvailable, length has not been written, so check the result
// before reading it.
#define ZQ_IMPLEMENT_GETBYTES(op, ex)                                                  \
    int32_t CZQQuindleAPI::op(void* buffer, int32_t size, int32_t* length) {           \
        ZQ_WRAPPER_ENTRY(GETBYTES, ex, kZqNotAvailable)                                 \
        return f(handle_, buffer, size, length);                                       \
    }
#define ZQ_IMPLEMENT_SETBYTES(op, ex)                                                  \
    int32_t CZQQuindleAPI::op(const void* data, uint32_t length) {                     \
        ZQ_WRAPPER_ENTRY(SETBYTES, ex, kZqNotAvailable)                                 \
        return f(handle_, data, length);                                               \
    }
// Going through intptr_t keeps the whole address. A null image comes back as 0, which stays
// distinct from kZqNotAvailable.
#define ZQ_IMPLEMENT_GETIMG(op, ex)                                                    \
    int64_t CZQQuindleAPI::op() {                                                      \
        ZQ_WRAPPER_ENTRY(GETIMG, ex, kZqNotAvailable)                                   \
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(f(handle_)));           \
    }
#define ZQ_IMPLEMENT_SETIMG(op, ex)                                                    \
    int32_t CZQQuindleAPI::op(int64_t address) {                                       \
        ZQ_WRAPPER_ENTRY(SETIMG, ex, kZqNotAvailable)                                   \
        return f(handle_, static_cast<intptr_t>(address));                             \
    }
// As with GETBYTES, countOut is untouched when the call is refused.
#define ZQ_IMPLEMENT_GETLONGS(op, ex)                                                  \
    int32_t CZQQuindleAPI::op(int32_t* values, uint32_t count, uint32_t* countOut) {   \
        ZQ_WRAPPER_ENTRY(GETLONGS, ex, kZqNotAvailable)                                 \
        return f(handle_, values, count, countOut);                                    \
    }
#define ZQ_IMPLEMENT_SETLONGS(op, ex)                                                  \
    int32_t CZQQuindleAPI::op(const int32_t* values, uint32_t count) {                 \
        ZQ_WRAPPER_ENTRY(SETLONGS, ex, kZqNotAvailable)                                 \
        return f(handle_, values, count);                                              \
    }
// The device list takes no handle of its own, but is only asked while one is
// held, like every wrapper.
#define ZQ_IMPLEMENT_GETDEVICES(op, ex)                                                \
    int32_t CZQQuindleAPI::op(PrandekHandle* out, uint32_t* count) {                   \
        ZQ_WRAPPER_ENTRY(GETDEVICES, ex, kZqNotAvailable)                               \
        return f(out, count);                                                          \
    }

// Second expansion, possible because the undef header has dropped the checking macros. It defines
// one member per table row; an operation marked as by hand gets no body here and needs one written
// out.
#define ZQ_OPERATION_BY_HAND(op)
// The shape is pasted into the macro name, so GET32 selects ZQ_IMPLEMENT_GET32. A new shape
// therefore needs its implementing macro here as well as its Shape type above.
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_IMPLEMENT_##shape(op, ex)
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"

// Pass-through messages: the host names a function of the interface library
// (or one of the plug-in's own methods) and its arguments in XML; the plug-in
// runs it and answers in XML through the host's PassThroughEvent.
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

// Goes to the host as the text of an ordinary answer, for a name that is not accepted with the
// given count as well as for an accepted one that nothing here can run.
constexpr const char* kNotImplemented = "Not implemented in this version.";
// The answer of a method whose number arguments the library would take as
// addresses in this process: refused, nothing called.
constexpr int32_t kRefusedAddress = -1022;

using XmlDocument = rapidxml::xml_document<>;
using XmlNode = rapidxml::xml_node<>;

std::string lower(std::string text) {
    // std::tolower is only defined for values of an unsigned char, so the characters are taken as
    // unsigned; a negative char would be out of its range.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The attribute lets the compiler check each call's arguments against its format text, as it does
// for printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Builds the text in a fixed buffer: vsnprintf ends it with a zero and cuts anything beyond 1023
// characters.
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Text without leading digits, the empty text of a missing argument included, gives 0, and reading
// stops at the first character that is no digit: "12abc" gives 12 and "0x1F" gives 0.
int32_t decimal(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }
// Base 0 lets the prefix decide: "0x1F" gives 31, "010" is octal and gives 8, "10" gives 10.
int32_t autoBase(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0)); }
uint32_t autoBaseUnsigned(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: in "a,b" the comma at 1 becomes "_COMMA_" and the search goes on at 8. The
// searched text must not be empty, or the loop would find it at every step and not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The accepted names as a table, walked by a loop: an insert statement a
// name would make one function of several hundred calls, slow to compile.
struct AcceptedName {
    // The NumberOfArgs the name is accepted with, 0 to 4. It indexes a vector of five sets without
    // a check, so a larger number in the list would write outside it. A name accepted with several
    // counts needs a row for each.
    int count;
    const char* name;
};
constexpr AcceptedName kAcceptedNames[] = {
#define ZQ_PASSTHROUGH_NAME(n, name) {n, name},
#include "plugin/core/passthrough_names.def"
#undef ZQ_PASSTHROUGH_NAME
};

// One set of lower-case names per argument count, built on the first call and shared from then on.
// A count outside 0 to 4 comes straight from a message and gets the empty set, so no name is
// accepted with it.
const std::unordered_set<std::string>& acceptedNames(int count) {
    static const std::vector<std::unordered_set<std::string>> names = [] {
        std::vector<std::unordered_set<std::string>> all(5);
        for (const AcceptedName& accepted : kAcceptedNames)
            all[static_cast<size_t>(accepted.count)].insert(lower(accepted.name));
        return all;
    }();
    static const std::unordered_set<std::string> none;
    return count >= 0 && count <= 4 ? names[static_cast<size_t>(count)] : none;
}

// The text of a child element of node, or empty.
std::string childText(const XmlNode* node, const char* name) {
    // A null node is allowed, so a request without a PassThroughCall element reads as one whose
    // method and arguments are all empty.
    if (node == nullptr) return {};
    const XmlNode* child = node->first_node(name);
    return child ? std::string(child->value(), child->value_size()) : std::string();
}

// Nodes and attributes live in the document's own memory pool and keep only pointers to their
// text. The literals here outlast any document; text from local variables has to be copied with
// allocate_string first.
XmlNode* addDeclaration(XmlDocument& document) {
    XmlNode* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    declaration->append_attribute(document.allocate_attribute("encoding", "utf-8"));
    document.append_node(declaration);
    return declaration;
}

std::string print(const XmlDocument& document) {
    std::string text;
    // Flags of 0 give the indented form, with line breaks and tabs between the elements.
    rapidxml::print(std::back_inserter(text), document, 0);
    return text;
}

// Parses a copy of text into document; false (and an empty document) when it
// is not XML.
bool parseCopy(XmlDocument& document, std::vector<char>& storage, const std::string& text) {
    // The parser works in place: it writes into this buffer, needs the closing zero, and the nodes
    // point into it afterwards. The caller must therefore keep storage alive and unchanged for as
    // long as it reads the document.
    storage.assign(text.begin(), text.end());
    storage.push_back('\0');
    try {
        document.parse<0>(storage.data());
        return true;
    } catch (const rapidxml::parse_error&) {
        // Drops the nodes that were already attached before the error, so that callers find no
        // PassThroughCall in a half-read document.
        document.clear();
        return false;
    }
}

// One call's arguments.
struct Call {
    // Null when the request has no such element; arg then gives empty texts. The node belongs to
    // the caller's document, which has to outlive the Call.
    const XmlNode* root = nullptr;  // the PassThroughCall element
    // The number the host states in NumberOfArgs. It is not compared with the Arg elements
    // present, so an argument that is counted but missing reads as empty text, or as 0 where a
    // number is wanted.
    int32_t count = 0;
    std::string arg(int n) const { return childText(root, ("Arg" + std::to_string(n)).c_str()); }
};

// Count-1 setters whose number is read with an automatic base.
const std::unordered_set<std::string>& autoBaseSetters() {
    // The names are kept in lower case, so setterNumber must lower its name before it looks here.
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> all;
        for (const char* name : {"setZQrEndRearSequenceNumber", "setZQrRdrDocId", "setZQtTrackState",
                                 "setZQimg1FrontSize", "setZQimg2FrontSize", "setZQimg1RearSize", "setZQimg2RearSize",
                                 "setZQimgSnippetSize", "setZQtImgEOFMode", "setZQtTrackStatus"})
            all.insert(lower(name));
        return all;
    }();
    return names;
}

// The number argument of a generic setter: decimal, or with an automatic base
// for the setters that take one (two of them unsigned).
int64_t setterNumber(const char* name, const std::string& text) {
    // The choice of base matters to the host: "010" is 8 for a setter in this set and 10 for the
    // others, and "0x10" is 16 here but 0 there.
    if (autoBaseSetters().count(lower(name))) {
        // Read without a sign, the value arrives as 0 to 4294967295, which the 64-bit return type
        // can hold. The setter macros then narrow it to the width of their operation.
        if (strcasecmp(name, "setZQtImgEOFMode") == 0 || strcasecmp(name, "setZQtTrackStatus") == 0)
            return static_cast<int64_t>(autoBaseUnsigned(text));
        return autoBase(text);
    }
    return decimal(text);
}

// The generic methods: the interface library's exports, each running its
// binding operation through the proxy and answering its text. A table of
// plain functions, not one function that builds each entry: the table's
// initialiser would be a single function of several hundred calls, which the
// compiler's optimisers (above all under the sanitizers) take minutes over.
using Generic = std::string (*)(FendrixApiLogger&, const Call&);
// A row of the table below: the name the host sends, in the list's own spelling, and a function
// that needs no state beyond its two arguments, which is why a plain pointer is enough.
struct GenericEntry {
    const char* name;
    Generic run;
};

// Expands to nothing, so an operation listed this way gets no row from the list. Its name is
// answered only if a row is written out below or ProcessPassThroughMessage has a branch for it.
#define ZQ_OPERATION_BY_HAND(op)
#define ZQ_PT_GET32(op, ex) \
    {#ex, [](FendrixApiLogger& p, const Call&) { return format("%ld", static_cast<long>(p.op())); }},
#define ZQ_PT_CMD(op, ex) ZQ_PT_GET32(op, ex)
// The cast to 16 bits keeps the sign of a short: a value of 0xFFFF is answered as -1, not 65535.
#define ZQ_PT_GET16(op, ex) \
    {#ex, [](FendrixApiLogger& p, const Call&) { return format("%d", static_cast<int16_t>(p.op())); }},
#define ZQ_PT_SET32(op, ex)                                                                                \
    {#ex, [](FendrixApiLogger& p, const Call& c) {                                                         \
         return format("%ld", static_cast<long>(p.op(static_cast<int32_t>(setterNumber(#ex, c.arg(1)))))); \
     }},
// The number is narrowed to 16 bits before the call, so an argument of 65537 reaches the library
// as 1.
#define ZQ_PT_SET16(op, ex)                                                                                \
    {#ex, [](FendrixApiLogger& p, const Call& c) {                                                         \
         return format("%ld", static_cast<long>(p.op(static_cast<int16_t>(setterNumber(#ex, c.arg(1)))))); \
     }},
// The text goes back as it is, without passing through format, so the limit of 1023 characters
// does not apply to it.
#define ZQ_PT_GETTEXT(op, ex) {#ex, [](FendrixApiLogger& p, const Call&) { return p.op(true); }},
#define ZQ_PT_SETTEXT(op, ex)                                                   \
    {#ex, [](FendrixApiLogger& p, const Call& c) {                              \
         return format("%ld", static_cast<long>(p.op(c.arg(1).c_str())));     \
     }},
// The buffer starts zeroed and its last byte is set to zero after the call, so the text ends
// inside it whatever the library wrote; if it wrote nothing, the answer is empty.
#define ZQ_PT_GETBUF(op, ex)                                        \
    {#ex, [](FendrixApiLogger& p, const Call&) {                    \
         char buffer[kTextGetterBufferSize] = {};                   \
         p.op(buffer, kTextGetterBufferSize);                       \
         buffer[kTextGetterBufferSize - 1] = '\0';                  \
         return std::string(buffer);                                \
     }},
#define ZQ_PT_GETPATH(op, ex) ZQ_PT_GETBUF(op, ex)
// Printed as an unsigned 64-bit decimal, so that a value wider than 32 bits keeps all its digits.
#define ZQ_PT_GETIMG(op, ex)                                                        \
    {#ex, [](FendrixApiLogger& p, const Call&) {                                    \
         return format("%" PRIu64, static_cast<uint64_t>(p.op()));                  \
     }},
// Answers -1022 without touching the proxy. The names keep their rows so that the lookup finds
// them and the host hears a refusal, not that the method is unknown.
#define ZQ_PT_REFUSED(op, ex) {#ex, [](FendrixApiLogger&, const Call&) { return format("%d", kRefusedAddress); }},
#define ZQ_PT_SETIMG(op, ex) ZQ_PT_REFUSED(op, ex)
#define ZQ_PT_GETBYTES(op, ex) ZQ_PT_REFUSED(op, ex)
#define ZQ_PT_SETBYTES(op, ex) ZQ_PT_REFUSED(op, ex)
#define ZQ_PT_GETLONGS(op, ex) ZQ_PT_REFUSED(op, ex)
#define ZQ_PT_SETLONGS(op, ex) ZQ_PT_REFUSED(op, ex)
#define ZQ_PT_GETDEVICES(op, ex) ZQ_PT_REFUSED(op, ex)
// Joins the shape's name to ZQ_PT_, so each shape used in the operation lists needs a macro of
// that name above; without one the table does not compile.
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_PT_##shape(op, ex)
const GenericEntry kGenericMethods[] = {
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"
    // Named after the operation, not the export.
    {"MakeReadyToFlow",
     [](FendrixApiLogger& p, const Call&) { return format("%ld", static_cast<long>(p.MakeReadyToFlow())); }},
    {"MakeReadyToFlowTerminate",
     [](FendrixApiLogger& p, const Call&) { return format("%ld", static_cast<long>(p.MakeReadyToFlowTerminate())); }},
    {"ZQGetLastError",
     [](FendrixApiLogger& p, const Call&) { return format("%ld", static_cast<long>(p.GetLastError())); }},
    {"ZQSetCallBacks", [](FendrixApiLogger&, const Call&) { return format("%d", kRefusedAddress); }},
    // The non-volatile memory operations answer unsigned.
    {"ZQReadNVMBlock",
     [](FendrixApiLogger& p, const Call&) {
         // The step through uint32_t stops the sign from being extended to 64 bits: -1 is answered
         // as 4294967295, not as 18446744073709551615.
         return format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(p.ReadNVMBlock())));
     }},
    {"ZQWriteNVMBlock",
     [](FendrixApiLogger& p, const Call&) {
         return format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(p.WriteNVMBlock())));
     }},
    {"getZQNvmReadEventBlockIndex",
     [](FendrixApiLogger& p, const Call&) {
         return format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(p.getNvmReadEventBlockIndex())));
     }},
};
#undef ZQ_PT_GET32
#undef ZQ_PT_CMD
#undef ZQ_PT_GET16
#undef ZQ_PT_SET32
#undef ZQ_PT_SET16
#undef ZQ_PT_GETTEXT
#undef ZQ_PT_SETTEXT
#undef ZQ_PT_GETBUF
#undef ZQ_PT_GETPATH
#undef ZQ_PT_GETIMG
#undef ZQ_PT_REFUSED
#undef ZQ_PT_SETIMG
#undef ZQ_PT_GETBYTES
#undef ZQ_PT_SETBYTES
#undef ZQ_PT_GETLONGS
#undef ZQ_PT_SETLONGS
#undef ZQ_PT_GETDEVICES

// The generic methods by lower-case name. A later entry of the same name
// replaces an earlier one.
const std::unordered_map<std::string, Generic>& genericMethods() {
    static const std::unordered_map<std::string, Generic> methods = [] {
        std::unordered_map<std::string, Generic> all;
        // The rows written out by hand stand last in the table, so they win over a listed
        // operation whose name is the same once lowered.
        for (const GenericEntry& entry : kGenericMethods) all[lower(entry.name)] = entry.run;
        return all;
    }();
    return methods;
}

}  // namespace

// Reads a number as hexadecimal digits, two to a byte. "0x1F", "1Fh" and "1FH" all give the digits
// 1F and so 31. Other text is taken as decimal and first turned into hexadecimal: "300" becomes
// 12C, padded to 012C, and the bytes 01 and 2C give 1 * 256 + 44 = 300. Empty input gives 0.
uint32_t PluginMain::ParseNumber(const std::string& input) {
    std::string digits;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        digits = input.substr(2);
    } else if (const size_t h = input.find('h'); h != std::string::npos && h + 1 == input.size()) {
        // Taken only when the first h is also the last character, so exactly one is cut off; a
        // lone "h" leaves no digits and gives 0.
        digits = input.substr(0, input.find_last_not_of('h') + 1);
    } else if (const size_t hh = input.find('H'); hh != std::string::npos && hh + 1 == input.size()) {
        digits = input.substr(0, input.find_last_not_of('H') + 1);
    } else {
        digits = format("%lX", std::strtoul(input.c_str(), nullptr, 10));
    }
    // The loop takes digits in pairs from the left, so an odd number needs a leading zero. Without
    // it 12C would be read as 12 and C, which makes 0x120C, or 4620, out of 300.
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    uint64_t value = 0;
    for (size_t pair = 0; pair < 8 && pair * 2 < digits.size(); ++pair) {
        uint32_t byte = 0;
        for (size_t i = 0; i < 2; ++i) {
            const char c = digits[pair * 2 + i];
            // A character that is no hexadecimal digit ends its pair only; the loop still goes on
            // to the next pair.
            if (!std::isxdigit(static_cast<unsigned char>(c))) break;
            byte = byte * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                                 : std::toupper(c) - 'A' + 10);
        }
        value = (value << 8) | byte;
    }
    // Up to eight bytes were gathered, of which the low four are returned: "0x112345678" gives
    // 0x12345678.
    return static_cast<uint32_t>(value);
}

// Runs one call, or the list inside a CallMultiple, through ProcessPassThroughMessage and sends a
// single PassThroughEvent with the outcome. "CallMultiple" is matched with its exact case, while
// other method names are compared without regard to case.
void PluginMain::ReceivePassThroughMessage(std::string device, std::string message) {
    PluginCallLogger logger("PluginMain::ReceivePassThroughMessage(\"%s\", \"%s\")", device.c_str(), message.c_str());
    XmlDocument request;
    std::vector<char> storage;
    // A request that is not XML is handled as one without a method.
    parseCopy(request, storage, message);
    const XmlNode* call = request.first_node("PassThroughCall");
    const std::string method = childText(call, "Method");
    XmlDocument answer;
    addDeclaration(answer);
    std::string text;
    bool answered = false;
    if (method != "CallMultiple") {
        const int32_t result = ProcessPassThroughMessage(method, call, text, answered);
        // Some methods are meant to stay silent: no event is sent for them at all.
        if (!answered) return;
        // The number is used only when the method left no text. A method that sets neither is
        // therefore answered with "0", and so is a text getter whose text is empty.
        if (text.empty()) text = format("%d", result);
    } else {
        XmlDocument inner;
        std::vector<char> innerStorage;
        // Arg1 holds the calls as escaped XML, which the first parse has turned back into markup.
        // The added element gives the calls a common root, since a list of siblings alone is no
        // document. If the text is not XML, the answer is an empty ReturnMultiple.
        parseCopy(inner, innerStorage, "<CallMultiple>" + childText(call, "Arg1") + "</CallMultiple>");
        XmlDocument returns;
        addDeclaration(returns);
        XmlNode* list = returns.allocate_node(rapidxml::node_element, "ReturnMultiple");
        returns.append_node(list);
        const XmlNode* calls = inner.first_node("CallMultiple");
        for (const XmlNode* one = calls ? calls->first_node("PassThroughCall") : nullptr; one != nullptr;
             one = one->next_sibling("PassThroughCall")) {
            const std::string name = childText(one, "Method");
            // Without a name there would be nothing to call the entry in the answer, so the call
            // is skipped.
            if (name.empty()) continue;
            std::string oneAnswer;
            bool oneAnswered = false;
            // Here oneAnswered is not looked at: a method that stays silent on its own still gets
            // an entry, with "0" if it left no text. A CallMultiple inside the list is not
            // unpacked but handled as an ordinary method name.
            const int32_t result = ProcessPassThroughMessage(name, one, oneAnswer, oneAnswered);
            if (oneAnswer.empty()) oneAnswer = format("%d", result);
            // The node keeps only a pointer, and name and oneAnswer end with this turn of the
            // loop, so both are copied into the pool of returns, which is printed after the loop.
            XmlNode* entry = returns.allocate_node(rapidxml::node_element, returns.allocate_string(name.c_str()));
            entry->append_node(
                returns.allocate_node(rapidxml::node_element, "Return", returns.allocate_string(oneAnswer.c_str())));
            list->append_node(entry);
        }
        text = print(returns);
    }
    XmlNode* root = answer.allocate_node(rapidxml::node_element, "PassThroughReturn");
    answer.append_node(root);
    // Printing escapes the markup in text, so after a CallMultiple the host finds a whole XML
    // document as the text of Return and has to parse that once more.
    root->append_node(answer.allocate_node(rapidxml::node_element, "Return", answer.allocate_string(text.c_str())));
    // Without a host the methods have still run; only the answer is dropped.
    if (host_) host_->PassThroughEvent(DeviceName(), print(answer));
}

// Runs one method in stages whose order matters: the three that ignore the count, the check of
// name and count, the methods that need no library, the refusal of two or more arguments, the
// check for the proxy, the special cases and last the generic table. The return value counts only
// when answer stays empty, and answered tells whether a lone call is replied to. requestRoot must
// be an XmlNode or null.
int32_t PluginMain::ProcessPassThroughMessage(const std::string& method, const void* requestRoot, std::string& answer,
                                              bool& answered) {
    PluginCallLogger logger("PluginMain::ProcessPassThroughMessage(\"%s\", ...)", method.c_str());
    answered = false;
    int32_t result = 0;
    LogInfo("MethodName = %s", method.c_str());
    Call call;
    call.root = static_cast<const XmlNode*>(requestRoot);
    call.count = decimal(childText(call.root, "NumberOfArgs"));
    const std::string name = lower(method);
    // Both sides are lowered, so the host may write a method name in any case.
    auto is = [&](const char* n) { return name == lower(n); };

    // The three that run whatever the count.
    bool anyCount = false;
    // Claims the name even when there is no proxy, so that it does not go on to the count check;
    // the answer then stays empty and the host gets "0".
    if (is("trivoGetImgProps")) {
        anyCount = true;
    }
    if (is("trivoGetImgProps") && proxy_) {
        anyCount = true;
        const int32_t doc = proxy_->GetImgDocId();
        const int32_t sorter = proxy_->GetImgSorterId();
        const uint64_t front1 = static_cast<uint64_t>(proxy_->GetImg1FrontPtr());
        const uint64_t front2 = static_cast<uint64_t>(proxy_->GetImg2FrontPtr());
        const int32_t size1 = proxy_->GetImg1FrontSize();
        const int32_t size2 = proxy_->GetImg2FrontSize();
        const uint64_t snippet = static_cast<uint64_t>(proxy_->GetImgSnippetPtr());
        const int32_t snippetSize = proxy_->GetImgSnippetSize();
        uint64_t color = static_cast<uint64_t>(proxy_->GetImgFrontColorPtr());
        int32_t colorSize = proxy_->GetImgFrontColorSize();
        int32_t kind3 = 0;
        {
            // Held just long enough to copy the one field, not during the item lookup and the
            // conversion below.
            std::lock_guard<std::recursive_mutex> guard(lock_);
            kind3 = imageMap_[3].compression;
        }
        if (kind3 == 21 && color != 0 && colorSize != 0) {
            ItemInfo info;
            if (items_.Find(kItemKey, doc, false, info)) {
                // The converted image is kept in the item's buffer, so a repeated request for the
                // same document finds it filled and does not convert again.
                if (info.imageBuffer->Length() == 0)
                    ConvertImage(imageResolutionCode_, *info.imageBuffer,
                                 reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(color)), colorSize);
                // From here the answer names the item's buffer in place of the library's, with the
                // length to match; the address holds only as long as that buffer does. If the item
                // is not found, the library's own pair goes out.
                color = reinterpret_cast<uintptr_t>(info.imageBuffer->Data());
                colorSize = info.imageBuffer->Length();
            }
        }
        // The host gets ten fields told apart only by position, so their order is part of the
        // interface: document, sorter, both front addresses, both front sizes, then snippet and
        // colour, each as address and size.
        answer = format("%ld,%ld,%" PRIu64 ",%" PRIu64 ",%ld,%ld,%" PRIu64 ",%ld,%" PRIu64 ",%ld", static_cast<long>(doc),
                        static_cast<long>(sorter), front1, front2, static_cast<long>(size1), static_cast<long>(size2),
                        snippet, static_cast<long>(snippetSize), color, static_cast<long>(colorSize));
    } else if (is("trivoSetPProps")) {
        anyCount = true;
        if (proxy_) {
        proxy_->SetPEndRearFontNumber(static_cast<int16_t>(decimal(call.arg(1))));
        proxy_->SetPEndRearLogoNumber(static_cast<int16_t>(decimal(call.arg(2))));
        proxy_->SetPEndRearOptions(decimal(call.arg(3)));
        proxy_->SetPImgCarDocType(static_cast<int16_t>(decimal(call.arg(4))));
        std::string file = call.arg(5);
        // Undoes the replacement that trivoGetRProps also uses for commas, so that a file name can
        // contain them.
        replaceAll(file, "_COMMA_", ",");
        // "0" stands for no file name.
        if (file == "0") file.clear();
        proxy_->SetPImgFilename(file.c_str());
        // Kept in the member as well as handed to the library, so that both hold the same options.
        imageOptionsValue_ = decimal(call.arg(6));
        proxy_->SetPImgOptions(imageOptionsValue_);
        // Records that the document number comes from the host; GetContextVariables reports this
        // and SetContextVariables restores it.
        numberFromPassThrough_ = true;
        const int32_t din = decimal(call.arg(7));
        proxy_->SetPAppDocDIN(din);
        const int32_t hostNumber = decimal(call.arg(8));
        items_.Update(kItemKey, hostNumber, true, [&](ItemInfo& item) { item.hostNumber = din; });
        }
        answer.clear();
    } else if (is("DoEndOfUpstream")) {
        anyCount = true;
        DoEndOfUpstream(decimal(call.arg(1)));
        answer.clear();
    }
    if (anyCount) {
        answered = true;
        // The method has already run by now and only its answer is replaced: a trivoSetPProps sent
        // with a count of 8 makes its settings and is still answered with the not-implemented
        // text.
        if (call.count != 0 && call.count != 1 && call.count != 4) answer = kNotImplemented;
        return result;
    }

    if (!acceptedNames(call.count).count(name)) {
        // An unknown name with four arguments is passed over in silence; with any other count the
        // host is told.
        if (call.count == 4) {
            answered = false;
            return 0;
        }
        answered = true;
        answer = kNotImplemented;
        return result;
    }
    answered = true;
    answer.clear();
    // May be null. The branches before the null check below must not use it.
    FendrixApiLogger* proxy = proxy_.get();
    // Arg1 as a number, read ahead for the branches that want it; where Arg1 is missing or is text
    // without leading digits it is 0 and goes unused.
    const int32_t hostNumber = decimal(call.arg(1));

    if (is("EnableFastShutdown")) {
        waitForIdleOnShutdown_ = false;
        // Takes back the true set above: the switch is made without a reply.
        answered = false;
    } else if (is("AllowReconnect")) {
        reconnectExpected_ = true;
        answer = "Reconnects allowed";
    } else if (is("IgnoreReconnect")) {
        reconnectExpected_ = false;
        if (host_) host_->RequestDisconnect();
        answer = "Reconnects not allowed";
    } else if (is("AllowStartupExceptions")) {
        // A timer that is already running is stopped too; clearing the flag alone would leave it
        // to run on.
        KillTimer(kPowerUpTimer);
        startupTimeoutEnforced_ = false;
        answer = "Startup Exceptions allowed";
    } else if (is("IgnoreStartupExceptions")) {
        startupTimeoutEnforced_ = true;
        answer = "Startup Exceptions not allowed";
    } else if (is("DisableDocCompletePassthrough")) {
        docCompleteEventsOff_ = true;
        answer = "Disabling the DocComplete Passthrough for Trivo";
    } else if (is("DisableDocReadCompletePassthrough")) {
        docReadCompleteEventsOff_ = true;
        answer = "Disabling the DocReadComplete Passthrough for Trivo";
    } else if (is("getSerialNumber")) {
        answer = DeviceName();
    } else if (is("getAPIVersion")) {
        // Covers the copy of the text, which is shared with other users of lock_.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        answer = apiVersionText_;
    } else if (is("trivoOverrideFeedMode")) {
        nextFlowMode_ = static_cast<int16_t>(hostNumber);
    } else if (is("GetDriverIdFromKalvueId")) {
        answer = format("%ld", static_cast<long>(items_.ItemNumber(kItemKey, hostNumber)));
    } else if (is("SetDriverIdFromKalvueId")) {
        // Takes two numbers, so this branch has to stand before the one that refuses every call
        // with two or more arguments.
        items_.SetItemNumber(kItemKey, hostNumber, decimal(call.arg(2)));
    } else if (is("SetKalvueIdFromDriverId")) {
        items_.SetHostNumber(kItemKey, hostNumber, decimal(call.arg(2)));
    } else if (is("GetHopperCapacity")) {
        // Left in result with no answer text, so the caller writes the number out.
        result = Actual("HopperCapacity", 0);
    } else if (is("GetMaxDpm")) {
        std::string folder;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            folder = localDataFolder_;
        }
        const size_t at = folder.find("Rirere");
        // The name has to stand behind at least one other character; a folder text that begins
        // with it does not count.
        if (at != std::string::npos && at > 0) {
            result = 30;
        } else {
            result = Actual("MaxDocsPerMinute", 0);
            // Values from 2 to 6 are taken as hundreds, so 3 becomes 300; anything else, such as 1
            // or 155, is passed on unchanged.
            if (result >= 2 && result <= 6) result *= 100;
        }
    } else if (call.count >= 2 && !is("ZQOpenHandleEx")) {
        // The data operations take buffer addresses and lengths.
        result = kRefusedAddress;
    } else if (proxy == nullptr) {
        // All branches below, the generic table included, use the proxy without a check of their
        // own and rely on this one.
        result = kZqNotAvailable;
    } else if (is("trivoGetCProps")) {
        answer = format("%hd,%hd,%ld,%ld", static_cast<short>(proxy->GetCDocCompleteStatus()),
                        static_cast<short>(proxy->GetCStkPocket()), static_cast<long>(proxy->GetCDocCompleteDevInfo()),
                        static_cast<long>(proxy->getcEndRearSequenceNumber()));
    } else if (is("trivoGetRProps")) {
        // Asking for the reader's results also has this lasting effect: the flag stays set after
        // the call.
        imagesNeededForPocketDecision_ = true;
        std::string lines[3] = {proxy->GetRRdr1CodeLine(true), proxy->GetRRdr2CodeLine(true),
                                proxy->GetRRdr3CodeLine(true)};
        // The fields of the answer are separated by commas, so one inside a code line would shift
        // all that follow: "12,34" goes out as "12_COMMA_34".
        for (std::string& line : lines) replaceAll(line, ",", "_COMMA_");
        answer = format("%ld,%hd,%hd,%hd,%ld,%hd,%s,%s,%s", static_cast<long>(proxy->getReaderEndRearSequenceNumber()),
                        static_cast<short>(proxy->GetRRdr1CantReadCount()),
                        static_cast<short>(proxy->GetRRdr2CantReadCount()),
                        static_cast<short>(proxy->GetRRdr3CantReadCount()),
                        static_cast<long>(proxy->GetRRdrDocStatus()), static_cast<short>(proxy->GetRRdrDocLength()),
                        lines[0].c_str(), lines[1].c_str(), lines[2].c_str());
    } else if (is("getZQnvmReadBlockIndex")) {
        answer = format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(proxy->getNvmReadBlockIndex())));
    } else if (is("getZQiOptions")) {
        answer = format("%ld", static_cast<long>(proxy->GetZQIOptions()));
    } else if (is("getZQrDoubleDocAdcs")) {
        uint8_t bytes[512] = {};
        int32_t count = 0;
        result = proxy->getrDoubleDocAdcs(bytes, sizeof bytes, &count);
        // Two digits a byte, so that the host can split the text again. The count is held to the
        // size of the buffer, and if it is 0 the text stays empty and the host gets the library's
        // return code instead.
        for (int32_t i = 0; i < std::min(count, 512); ++i) answer += format("%02X", bytes[i]);
    } else if (is("setZQrDoubleDocAdcs")) {
        const std::string hex = call.arg(1);
        std::vector<uint8_t> bytes;
        // Takes whole pairs only, 512 bytes at most: "0A1" gives the single byte 0x0A and the last
        // digit is dropped.
        for (size_t i = 0; i + 2 <= hex.size() && bytes.size() < 512; i += 2)
            bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        answer = format("%ld", static_cast<long>(proxy->setrDoubleDocAdcs(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    } else if (is("setZQnvmReadBlockIndex") || is("setZQnvmReadEventBlockIndex") || is("setZQnvmWriteBlockIndex")) {
        const int32_t value = decimal(call.arg(1));
        const int32_t r = is("setZQnvmReadBlockIndex")        ? proxy->setNvmReadBlockIndex(value)
                          : is("setZQnvmReadEventBlockIndex") ? proxy->setNvmReadEventBlockIndex(value)
                                                              : proxy->setNvmWriteBlockIndex(value);
        answer = format("%lu", static_cast<unsigned long>(static_cast<uint32_t>(r)));
    } else if (is("setZQpImgFilename") && call.count == 0) {
        // Only the form without an argument is handled here, and it sets an empty name. With one
        // argument the method goes on to the generic table.
        answer = format("%ld", static_cast<long>(proxy->SetPImgFilename("")));
    } else if (is("ZQOpenHandle")) {
        answer = format("%ld", static_cast<long>(proxy->OpenHandleEx(0, "", "", 0)));
    } else if (is("ZQOpenHandleEx")) {
        answer = format("%ld", static_cast<long>(proxy->OpenHandleEx(decimal(call.arg(1)), call.arg(2).c_str(),
                                                                     call.arg(3).c_str(), decimal(call.arg(4)))));
    } else if (is("ZQCloseHandle")) {
        proxy->CloseHandle();
    } else if (is("ZQDocAccept")) {
        // Set before the call, so that code running while DocAccept is under way already sees it.
        docAcceptIssued_ = true;
        answer = format("%ld", static_cast<long>(proxy->DocAccept()));
    } else if (is("setZQpAppDocDIN")) {
        numberFromPassThrough_ = true;
        answer = format("%ld", static_cast<long>(proxy->SetPAppDocDIN(decimal(call.arg(1)))));
    } else if (is("getZQnextEndRearFontNumber")) {
        answer = format("%d", proxy->getZQnextEndRearFontNumber());
    } else if (is("getZQnextEndRearLogoNumber")) {
        answer = format("%d", proxy->getZQnextEndRearLogoNumber());
    } else if (is("GetContextVariables")) {
        // Writes the endorsement and numbering state as XML that SetContextVariables can read
        // back, so the element names in the two branches have to agree.
        XmlFileInfo document;
        std::string root;
        document.AddElement("/Context/Variables", root);
        XmlFileInfo::AddValue(document, root, "EndRearSeqNumStart", "%d", rearSequenceStart_.load());
        XmlFileInfo::AddValue(document, root, "EndRearSeqNumInc", "%d", proxy->getiEndRearSequenceNumberIncrement());
        XmlFileInfo::AddValue(document, root, "EndRearLine1", "%s", proxy->GetPEndRearLine1(false).c_str());
        XmlFileInfo::AddValue(document, root, "EndRearLine2", "%s", proxy->GetPEndRearLine2(false).c_str());
        XmlFileInfo::AddValue(document, root, "EndRearLine3", "%s", proxy->GetPEndRearLine3(false).c_str());
        XmlFileInfo::AddValue(document, root, "EndRearLine4", "%s", proxy->GetPEndRearLine4(false).c_str());
        XmlFileInfo::AddValue(document, root, "PAppDocDINByPassthrough", "%s",
                              numberFromPassThrough_ ? "true" : "false");
        XmlFileInfo::AddValue(document, root, "PAppDocDIN", "%d", proxy->GetPAppDocDIN());
        document.GetXml(answer);
        // Only the copy for the log is put on one line; the answer keeps its line breaks.
        std::string flat = answer;
        for (char& c : flat)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        // The text goes in as an argument, since a percent sign in it would be taken for a
        // conversion if it were the format.
        LogInfo("%s", flat.c_str());
    } else if (is("SetContextVariables")) {
        std::string file = call.arg(1);
        std::string flat = file;
        for (char& c : flat)
            if (c == '\r' || c == '\t') c = ' ';
        LogInfo("%s", flat.c_str());
        XmlFileInfo document;
        document.LoadFile(file);
        const std::string start = document.GetValue("/Context/Variables/EndRearSeqNumStart", true);
        // Stored as well as passed to the library, because GetContextVariables reports the start
        // from this member and not from the proxy.
        rearSequenceStart_ = decimal(start);
        proxy->setiEndRearSequenceNumberStart(rearSequenceStart_);
        proxy->setiEndRearSequenceNumberIncrement(decimal(document.GetValue("/Context/Variables/EndRearSeqNumInc", true)));
        std::string byPassThrough = document.GetValue("/Context/Variables/PAppDocDINByPassthrough", true);
        // A context without this element counts as one whose document number came from the host.
        // The check asks for the path, because an element that is present but empty has to mean
        // false.
        if (!document.PathExists("/Context/Variables/PAppDocDINByPassthrough")) byPassThrough = "true";
        numberFromPassThrough_ = sameNoCase(byPassThrough, "true");
        proxy->SetPAppDocDIN(decimal(document.GetValue("/Context/Variables/PAppDocDIN", true)));
        for (int32_t line = 1; line <= 4; ++line)
            SetTrivoEndorseLine(1, line,
                                document.GetValue("/Context/Variables/EndRearLine" + std::to_string(line), true));
        // Answered whatever the document held; missing values have been handled as above, not
        // reported.
        answer = "true";
    } else {
        // Only counts of 0 and 1 get this far, so a generic method reads Arg1 at most. A name can
        // be accepted for its count and still have no row in the table, hence the check for the
        // end.
        const auto& methods = genericMethods();
        const auto found = methods.find(name);
        if (found == methods.end())
            answer = kNotImplemented;
        else
            answer = found->second(*proxy, call);
    }
    return result;
}

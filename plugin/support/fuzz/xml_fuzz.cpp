// The plug-in's XML reader over an arbitrary text: the parse, every path the
// tree itself names (plain and indexed), the text written back and parsed
// again, edits of the parsed tree, and the option reader over the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/support/ini_file.h"
#include "plugin/support/xml_element_info.h"

namespace {

// The paths of the first nodes of the tree, as "/a/b[2]" and as "/a/b".
void collectPaths(const XmlElementInfo& node, const std::string& path, std::vector<std::string>& out) {
    for (const auto& child : node.Children()) {
        if (out.size() >= 16) return;
        const std::string plain = path + "/" + child->Name();
        out.push_back(plain);
        out.push_back(plain + "[" + std::to_string(node.CountChildren(child->Name())) + "]");
        collectPaths(*child, plain, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();

    XmlFileInfo document;
    document.Parse(text);
    std::vector<std::string> paths;
    collectPaths(document, "", paths);
    // A name of the document, or a path that resolves nowhere.
    const std::string extra = paths.empty() || choice >= 0xF0 ? "/no/such[2]" : paths[choice % paths.size()];
    paths.insert(paths.begin(), extra);
    for (const std::string& path : paths) {
        document.PathExists(path);
        document.GetValue(path, true);
        document.GetValue(path, false);
    }

    std::string written;
    document.GetXml(written);
    XmlFileInfo again;
    again.Parse(written);
    std::string rewritten;
    again.GetXml(rewritten);

    // Edits and option reads each parse or walk the whole text: a few paths.
    paths.resize(std::min<size_t>(paths.size(), 4));
    for (const std::string& path : paths) {
        std::string created;
        document.AddElement(path + "/n", created);
        document.SetText(path, "t", extra, true);
        XmlFileInfo::AddValue(document, path, "v", "%s", extra.c_str());
    }
    document.GetXml(written);
    XmlElementInfo::Unescape(XmlElementInfo::Escape(text));

    PluginIniFileReader options;
    options.SetXml(text, extra);
    options.GetString(extra, extra, "d");
    options.GetInt(extra, "k", 3);
    options.GetBool("s", extra);
    for (const std::string& path : paths) options.GetXmlValue(path);
    return 0;
}

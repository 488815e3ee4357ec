// The road of one item: the library reads a document, the host creates the
// item, gets its code lines, decides pocket, stamps and endorsement, and hears
// where the item ended. Feeding: the host's start and stop turned into flow
// starts and stops, and the decision after each document whether feeding goes
// on.
#include <cstdlib>

#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

// The stamp bits are added with + and not or-ed, so each may go in once per document, after
// ClearTrivoOutputValues has set the options to 0. A second 4 on top of the first would give 8, a
// different bit.
constexpr int32_t kFrontStampBit = 4;
constexpr int32_t kRearStampBit = 1;
constexpr int32_t kTrailingEdgeBit = 0x2;
constexpr int32_t kNewFileSetBit = 0x10;
constexpr uint16_t kNotCompletedBit = 0x4;
// The mask is 0x418; one of its three bits is enough to count the document as rejected.
constexpr uint16_t kRejectedBits = 0x8 | 0x10 | 0x400;
// These values go to the host as numbers in ItemState#, so they must stay in step with
// itemStateName.
constexpr int32_t kItemInPocket = 2;
constexpr int32_t kItemRejected = 3;
constexpr int32_t kItemDeleted = 4;
constexpr int32_t kTrackFeeding = 5;
constexpr int32_t kTrackStopping = 6;

// Text that is empty or does not start with a number gives 0, and "12ab" gives 12. Where a missing
// element and a real 0 differ, the caller has to test for the element itself.
int32_t decimal(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

const char* itemStateName(int32_t state) {
    if (state == kItemDeleted) return "KalvueItemDeleted";
    if (state == kItemRejected) return "KalvueItemRejected";
    return "KalvueItemInPocket";
}

// Position in hundredths of an inch as the library's tenths of a millimetre.
int16_t endorsePosition(int32_t position) { return static_cast<int16_t>(position / 2.54); }

}  // namespace

// Each byte of the code line yields one character, so positions are kept. The font is written only
// when a symbol that belongs to one font turns up, and the last such symbol wins; text is cleared
// here but font is not, so callers pass in an empty one. The bytes 0x97 '1' '2' 0x97 become "d12d"
// with font E13B.
void PluginMain::TranslateDriverToKalvueCodeLine(const std::string& codeLine, std::string& text, std::string& font) {
    text.clear();
    // The unsigned type matters: as a signed char, 0x91 would be negative and match none of the
    // cases.
    for (unsigned char c : codeLine) {
        switch (c) {
        case 0x1A: text += '!'; break;
        case 0x91: text += 'c'; font = "CMC7"; break;
        case 0x92: text += 'b'; font = "CMC7"; break;
        case 0x93: text += '-'; font = "CMC7"; break;
        case 0x94: text += 'e'; font = "CMC7"; break;
        case 0x95: text += 'd'; font = "CMC7"; break;
        case 0x96: text += 'b'; font = "E13B"; break;
        case 0x97: text += 'd'; font = "E13B"; break;
        case 0x98: text += 'c'; font = "E13B"; break;
        case 0x99: text += '-'; font = "E13B"; break;
        // From here on the symbols map to the same letters but say nothing about the font, which
        // keeps what it had.
        case 0x9B: text += 'd'; break;
        case 0x9C: text += 'f'; break;
        case 0x9D: text += 'b'; break;
        case 0x9E: text += 'c'; break;
        default: text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' '; break;
        }
    }
}

// Output values stay in the library between documents. Without this reset an item would carry over
// the endorsement lines of the one before, and the stamp bits added later would pile up.
void PluginMain::ClearTrivoOutputValues() {
    if (!proxy_) return;
    proxy_->SetPEndRearLine1("");
    proxy_->SetPEndRearLine2("");
    proxy_->SetPEndRearLine3("");
    proxy_->SetPEndRearLine4("");
    proxy_->SetPStmpOptions(0);
    proxy_->SetPEndRearLogoNumber(0);
}

// Takes one document from read to release. It blocks until the host has answered with ItemCreated,
// then either finishes the item itself or leaves it for ProcessItem to release.
void PluginMain::OnTrivoDocReadComplete() {
    if (!docReadCompleteEventsOff_) FirePassthoughEvent("DocReadComplete");
    if (!proxy_) return;
    proxy_->SetPSorterId(proxy_->GetRSorterId());
    ClearTrivoOutputValues();
    // Counted before the wait, so a document the host never creates still uses up one of the
    // feedCount_ documents.
    ++itemsFed_;
    const int32_t item = proxy_->GetRRdrDocId();
    currentDriverItem_ = item;
    // The entry must exist before CreateNewItem, because the host may call back about this item
    // from that moment and those calls look it up in the list.
    items_.Add(kItemKey, item, item, true, false);

    // Cleared before the host is told, so that a true left by an earlier item cannot suppress the
    // number written further down.
    numberFromPassThrough_ = false;
    // Reset first: a repeated ItemCreated for the item before must not let
    // this one run before the host has created it.
    platform::resetEvent(itemCreatedEvent_);
    const std::string device = DeviceName();
    if (host_) host_->CreateNewItem(device, item);
    // The created event comes first in the list and gives kWaitObject0. Shutdown and timeout give
    // other values, and both take the reject path.
    const uint32_t waited = platform::waitAny({&itemCreatedEvent_, &shutdownEvent_}, kItemCreatedWaitMs);
    if (waited != platform::kWaitObject0) {
        RejectWithoutHost(item);
        // The feed decision is due even for a rejected document, or a flow that has just reached
        // its count would not be stopped.
        if (!singleItemFlow_) FeedNextItemOrStop(true);
        return;
    }
    LogInfo("New Item Created.");
    platform::resetEvent(itemCreatedEvent_);

    // Starting from the library's id gives the item a usable number when there is no host to ask.
    int32_t number = item;
    if (host_) host_->GetItemNumber(device, item, number);
    if (!numberFromPassThrough_) {
        // OnTrivoDocComplete gets this number back as GetCAppDocDIN and finds the item by it, so
        // the library and the list must hold the same one.
        proxy_->SetPAppDocDIN(number);
        items_.SetHostNumber(kItemKey, item, number);
    }
    // In a single-item flow the decision is left to ItemCompleted, once the list is empty.
    if (!singleItemFlow_) FeedNextItemOrStop(true);

    std::array<std::array<std::string, 4>, 2> lines;
    {
        // SetEndorseText fills these lines under the same lock. They are copied so that the list
        // is updated without holding it.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        lines = pendingEndorseLines_;
    }
    const bool found = items_.Update(kItemKey, item, false, [&](ItemInfo& info) {
        for (int side = 0; side < 2; ++side)
            for (int line = 0; line < 4; ++line)
                taggedtext::Store(info.endorseText, line + 1 + 20 * side, lines[side][line]);
    });
    if (!found) LogError("Item not found!");

    if (imagesNeededForPocketDecision_) {
        LogInfo("m_CapturingUpstreamImages == true, wait until OnTrivoDocImageComplete() event to complete item");
        return;
    }
    // The code lines must be stored first, since DoEndOfUpstream builds the host's document from
    // the list entry.
    GetDriverUpstreamData(item);
    DoEndOfUpstream(item);
    // On other lines the document now waits until the host calls ProcessItem with a pocket.
    if (!zentorLine_) return;
    SetItemImageOptions();
    ItemInfo info;
    if (items_.Find(kItemKey, item, false, info) && info.suspended)
        LogInfo("Item is suspended, wait for ProcessItem() call");
    else
        ReleaseDocOutput(item);
}

void PluginMain::RejectWithoutHost(int32_t item) {
    LogError("The host did not create item %d within %u ms; the document goes to the reject pocket.", item,
             kItemCreatedWaitMs);
    // An entry left behind would keep items_.Count() above zero, and both ItemCompleted and
    // OnTrivoFlowStopped would go on waiting for it.
    items_.Remove(kItemKey, item);
    if (!proxy_) return;
    // The library calls are made directly because ReleaseDocOutput takes the pocket from the list
    // entry, which is gone by now.
    proxy_->SetPStkPocket(rejectPocket_);
    proxy_->DocAccept();
    proxy_->DocProcess();
}

// Ends the wait in OnTrivoDocReadComplete. That event is reset before CreateNewItem, so an answer
// given from inside that call counts too. If the base class refuses, the event stays unset and the
// document is rejected when the wait runs out.
bool PluginMain::ItemCreated(std::string device, int32_t itemNumber) {
    PluginCallLogger logger("PluginMain::ItemCreated(\"%s\", %d)", device.c_str(), itemNumber);
    if (!PluginBase::ItemCreated(device, itemNumber)) return false;
    return platform::setEvent(itemCreatedEvent_);
}

// Reader 1 supplies the MICR text and font; readers 2 and 3 supply OCR texts 1 and 2, whose font
// is dropped.
void PluginMain::GetDriverUpstreamData(int32_t item) {
    if (!proxy_) return;
    std::string text;
    std::string font;
    TranslateDriverToKalvueCodeLine(proxy_->GetRRdr1CodeLine(false), text, font);
    const bool found = items_.Update(kItemKey, item, false, [&](ItemInfo& info) {
        taggedtext::Store(info.micrText, 1, text);
        taggedtext::Store(info.micrFont, 1, font);
    });
    if (!found) {
        LogError("Item not found!");
        return;
    }
    // Capped at 2 because the loop knows just two OCR sources; a larger count would read reader 3
    // again.
    const int32_t readers = std::min<int32_t>(ocrReaderCount_, 2);
    for (int32_t k = 1; k <= readers; ++k) {
        std::string ocrFont;
        TranslateDriverToKalvueCodeLine(k == 1 ? proxy_->GetRRdr2CodeLine(false) : proxy_->GetRRdr3CodeLine(false), text,
                                        ocrFont);
        items_.SetText(kItemKey, item, ItemInfoList::kOcrText, k, text);
    }
}

void PluginMain::DoEndOfUpstream(int32_t item) {
    // Testing and setting in one step means that a second call for the same item ends here, and
    // the host gets the data once.
    const int32_t sent = items_.TestAndSetUpstreamDataSent(kItemKey, item);
    if (sent == 1) {
        LogError("Already sent for this item");
        return;
    }
    ItemInfo info;
    const bool found = items_.Find(kItemKey, item, false, info);
    if (!found) {
        LogError("Item not found!");
        // An item missing from the list is still reported, with empty MICR text and "Unknown
        // Font", so the host is not left without an answer.
        info.hostNumber = 0;
    }
    LogInfo("Processing Item - Driver: Id %d DIN: %d", item, info.hostNumber);
    XmlFileInfo document;
    std::string root;
    document.AddElement("/ItemUpstreamData", root);
    XmlFileInfo::AddValue(document, root, "ItemNumber", "%ld", static_cast<long>(item));
    XmlFileInfo::AddValue(document, root, "MICR1", "%s", taggedtext::Read(info.micrText, 1).c_str());
    XmlFileInfo::AddValue(document, root, "MICR1FONT", "%s",
                          found ? taggedtext::Read(info.micrFont, 1).c_str() : "Unknown Font");
    for (int32_t k = 1; k <= 2; ++k) {
        const std::string ocr = taggedtext::Read(info.ocrText, k);
        // An OCR element is left out when there is no text, while MICR1 is written even when
        // empty.
        if (!ocr.empty()) XmlFileInfo::AddValue(document, root, k == 1 ? "OCR1" : "OCR2", "%s", ocr.c_str());
    }
    std::string xml;
    document.GetXml(xml);
    if (host_) host_->UpstreamDataAvailable(DeviceName(), xml);
}

void PluginMain::SetItemImageOptions() {
    int32_t options = imageStorageSelection_;
    // Reading and clearing the flag in one step gives the bit to one call per request: with a
    // selection of 3 that call sends 19, and the next one 3.
    if (newFileSetNamePending_.exchange(false)) options += kNewFileSetBit;
    imageFileSetOpen_ = true;
    if (proxy_) proxy_->SetPImgOptions(options);
}

// Carries out the host's decision for an item: stamps and endorsement are set first, then the
// pocket is stored and the document released.
bool PluginMain::ProcessItem(std::string device, std::string instructions) {
    PluginCallLogger logger("PluginMain::ProcessItem(\"%s\", ...)", device.c_str());
    if (!PluginBase::ProcessItem(device, instructions)) return false;
    // Here OnTrivoDocReadComplete releases the document on its own, so doing it again would accept
    // it twice.
    if (zentorLine_ && !imagesNeededForPocketDecision_) return true;
    XmlFileInfo document;
    document.Parse(instructions);
    auto value = [&](const char* name) {
        return document.GetValue(std::string("/ItemProcessInstructions/") + name, true);
    };
    const int32_t item = decimal(value("ItemNumber"));
    ItemInfo info;
    const bool found = items_.Find(kItemKey, item, false, info);
    if (!found) LogError("Item not found!");
    LogInfo("Processing Item: Driver Id: %d DIN: %d", item, found ? info.hostNumber : 0);
    SetItemImageOptions();
    int16_t pocket = static_cast<int16_t>(decimal(value("TargetLogicalPocket")));
    // OnTrivoDocComplete marks an item whose document did not complete; such an item goes to the
    // reject pocket whatever the host asked for.
    if (info.completedDuringException) pocket = rejectPocket_;
    items_.Update(kItemKey, item, false, [](ItemInfo& i) { i.suspended = false; });
    // From options of 0, a front stamp makes 4, and a rear stamp set by the stamp unit then makes
    // 5.
    if (proxy_ && !value("FrontStampNumber").empty()) proxy_->SetPStmpOptions(proxy_->GetPStmpOptions() + kFrontStampBit);
    const std::string rearStamp = value("RearStampNumber");
    if (!rearStamp.empty()) SetStampNumber(1, decimal(rearStamp), decimal(value("RearStampPosition")));
    if (needImaging_) SetItemImageOptions();
    SetupEndorsement(item);
    // ReleaseDocOutput reads the pocket from the list, so it has to be stored before that call.
    items_.Update(kItemKey, item, false, [&](ItemInfo& i) { i.pocket = pocket; });
    ReleaseDocOutput(item);
    return true;
}

void PluginMain::ReleaseDocOutput(int32_t item) {
    ItemInfo info;
    if (!items_.Find(kItemKey, item, false, info)) LogError("Item not found!");
    if (!proxy_) return;
    proxy_->SetPStkPocket(static_cast<int16_t>(info.pocket));
    items_.Update(kItemKey, item, false, [](ItemInfo& i) { i.outputPending = false; });
    // If the accept has already been issued it is not repeated, and the same step clears the flag
    // for the next document.
    if (!docAcceptIssued_.exchange(false)) proxy_->DocAccept();
    // Posted, not called, so the processing step runs from the window's messages after this call,
    // which may be the host's, has moved on.
    PostToWindow(kMsgDocProcess);
}

bool PluginMain::SuspendItem(std::string device, int32_t itemNumber) {
    PluginCallLogger logger("PluginMain::SuspendItem(\"%s\", %d)", device.c_str(), itemNumber);
    // Refused because on this line a document does not wait for ProcessItem, the call that would
    // end the suspension.
    if (zentorLine_) return false;
    PluginBase::SuspendItem(device, itemNumber);
    if (!items_.Update(kItemKey, itemNumber, false, [](ItemInfo& i) { i.suspended = true; }))
        LogError("Item not found!");
    return true;
}

void PluginMain::SetupEndorsement(int32_t item) {
    ItemInfo info;
    if (!items_.Find(kItemKey, item, false, info)) {
        LogError("Item not found!");
        return;
    }
    if (needFrontEndorser_) {
        for (int32_t line = 1; line <= 4; ++line) {
            const std::string text = taggedtext::Read(info.endorseText, line);
            if (!text.empty()) LogInfo("Front endorsement line %d: %s", line, text.c_str());
        }
    }
    if (needRearEndorser_ && proxy_) {
        for (int32_t line = 1; line <= 4; ++line) {
            const std::string text = taggedtext::Read(info.endorseText, line + 20);
            // Empty lines can be skipped because ClearTrivoOutputValues blanked all four when the
            // document was read.
            if (!text.empty()) SetTrivoEndorseLine(1, line, text);
        }
        // Read after the loop, since SetTrivoEndorseLine changes the same property. The
        // trailing-edge bit is cleared as well as set, or it would stay on from an earlier item.
        int32_t options = proxy_->GetPEndRearOptions();
        options = info.trailingEdge ? (options | kTrailingEdgeBit) : (options & ~kTrailingEdgeBit);
        proxy_->SetPEndRearOptions(options);
        proxy_->SetPEndRearPosition(static_cast<int16_t>(info.endorsePosition));
    }
}

bool PluginMain::SetTrivoEndorseLine(int32_t side, int32_t line, const std::string& text) {
    if (side != 1 || !proxy_) return false;
    proxy_->SetPEndRearOptions(proxy_->GetPEndRearOptions() + 1);
    switch (line) {
    case 1: proxy_->SetPEndRearLine1(text.c_str()); return true;
    case 2: proxy_->SetPEndRearLine2(text.c_str()); return true;
    case 3: proxy_->SetPEndRearLine3(text.c_str()); return true;
    case 4: proxy_->SetPEndRearLine4(text.c_str()); return true;
    default: return false;
    }
}

// The number and position matter just where the endorser prints the rear stamp; a stamp unit is
// merely switched on by its bit. A negative position becomes 0.
void PluginMain::SetStampNumber(int32_t side, int32_t number, int32_t position) {
    if (!proxy_) return;
    if (side == 1 && rearStampByEndorser_) {
        proxy_->SetPEndRearPosition(position < 0 ? 0 : endorsePosition(position));
        proxy_->SetPEndRearOptions(proxy_->GetPEndRearOptions() + 1);
        proxy_->SetPEndRearLogoNumber(static_cast<int16_t>(number));
    } else if (side == 1) {
        proxy_->SetPStmpOptions(proxy_->GetPStmpOptions() + kRearStampBit);
    } else if (side == 0) {
        proxy_->SetPStmpOptions(proxy_->GetPStmpOptions() + kFrontStampBit);
    }
}

// The text can end up in three places: in the entry of the item named by the host, in the pending
// lines copied into items read later, or straight in the library's values for the next item.
bool PluginMain::SetEndorseText(std::string device, int32_t side, std::string endorsement) {
    PluginCallLogger logger("PluginMain::SetEndorseText(\"%s\", %d, ...)", device.c_str(), side);
    // A side with no lines has no endorser, so the call is refused before the base class hears of
    // it.
    const int32_t lines = side == 0 ? frontEndorserLines_.load() : rearEndorserLines_.load();
    if (lines == 0) return false;
    PluginBase::SetEndorseText(device, side, endorsement);
    XmlFileInfo document;
    document.Parse(endorsement);
    // Tested apart from the value, because a missing position and a position of 0 both read as 0.
    // A missing one leaves the library's setting alone.
    const bool positionGiven = document.PathExists("/EndorseText/Position");
    int32_t position = decimal(document.GetValue("/EndorseText/Position", true));
    bool trailing = false;
    // The sign carries the edge: -150 means position 150 measured for the trailing edge.
    if (position < 0) {
        position = -position;
        trailing = true;
    }
    const int16_t libraryPosition = endorsePosition(position);
    // A negative length cast to size_t would become huge and cut nothing, so it is raised to 0
    // first.
    const size_t maxLength = static_cast<size_t>(std::max<int32_t>(maxEndorseLineLength_, 0));
    auto line = [&](int32_t n) {
        return document.GetValue("/EndorseText/Line" + std::to_string(n), true).substr(0, maxLength);
    };
    int32_t dynamic = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        dynamic = configFile_.GetInt("Actual", "CheckCurrentDocDynamicEndorsement", 0);
    }
    if (!needRearEndorser_ || dynamic != 0) {
        if (positionGiven && proxy_) proxy_->SetPEndRearPosition(libraryPosition);
        if (document.GetValue("/EndorseText/Mode", true).find("CurrentItem") != std::string::npos) {
            const int32_t item = decimal(document.GetValue("/EndorseText/ItemNumber", true));
            LogInfo("Setting endorsement Item - Driver: Id %d DIN: %d", item, items_.HostNumber(kItemKey, item));
            const bool found = items_.Update(kItemKey, item, false, [&](ItemInfo& info) {
                for (int32_t n = 1; n <= lines; ++n) taggedtext::Store(info.endorseText, n + 20 * side, line(n));
                info.endorsePosition = libraryPosition;
                info.trailingEdge = trailing;
            });
            if (!found) LogError("Item not found!");
        } else {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            // The array holds four lines per side, hence the second limit on n.
            for (int32_t n = 1; n <= lines && n <= 4; ++n) pendingEndorseLines_[side == 0 ? 0 : 1][n - 1] = line(n);
        }
        return true;
    }
    if (!proxy_) return true;
    if (positionGiven) proxy_->setZQnextEndRearPosition(libraryPosition);
    if (trailing)
        LogInfo("Trailing edge endorsement on Zentor series not available in next item endorsing. Endorsing leading "
                "edge.");
    // All four lines are written, so text from an earlier call does not remain in a line now left
    // empty.
    proxy_->setZQnextEndRearLine1(line(1).c_str());
    proxy_->setZQnextEndRearLine2(line(2).c_str());
    proxy_->setZQnextEndRearLine3(line(3).c_str());
    proxy_->setZQnextEndRearLine4(line(4).c_str());
    proxy_->setZQnextEndRearOptions(1);
    return true;
}

void PluginMain::OnTrivoDocComplete() {
    if (!docCompleteEventsOff_) FirePassthoughEvent("DocComplete");
    if (!proxy_) return;
    const int32_t hostNumber = proxy_->GetCAppDocDIN();
    const uint16_t status = proxy_->GetCDocCompleteStatus();
    // The pocket is read here: by the time the host's thread finishes the
    // item, the next document's completion may have replaced it.
    const int16_t pocket = static_cast<int16_t>(proxy_->GetCStkPocket());
    ItemInfo info;
    // The true makes this a search by host number. From here on the item is addressed by
    // info.itemNumber, the library's id.
    if (!items_.Find(kItemKey, hostNumber, true, info)) {
        LogError("Item not found!");
        return;
    }
    // Stored before the message is posted, because DoItemFinished takes the final pocket from the
    // list.
    items_.Update(kItemKey, info.itemNumber, false, [&](ItemInfo& i) { i.finalPocket = pocket; });
    // Not completed outweighs rejected: a status of 0x10 finishes the item as rejected, but 0x14
    // leaves it in the list, marked for the reject pocket.
    if ((status & kNotCompletedBit) == 0) {
        const int32_t state = (status & kRejectedBits) != 0 ? kItemRejected : kItemInPocket;
        PostToWindow(kMsgItemFinished, static_cast<uintptr_t>(state), info.itemNumber);
        rearSequenceStart_ = proxy_->getcEndRearSequenceNumber();
    } else {
        items_.Update(kItemKey, info.itemNumber, false, [](ItemInfo& i) { i.completedDuringException = true; });
    }
}

void PluginMain::DoItemFinished(int32_t state, int32_t item) {
    ItemInfo info;
    if (!items_.Find(kItemKey, item, false, info)) LogError("Item not found!");
    LogInfo("Finishing Item - Driver: Id %d DIN: %d", item, info.hostNumber);
    XmlFileInfo document;
    std::string root;
    document.AddElement("/ItemFinishedData", root);
    XmlFileInfo::AddValue(document, root, "ItemNumber", "%ld", static_cast<long>(item));
    XmlFileInfo::AddValue(document, root, "ItemState", "%s", itemStateName(state));
    XmlFileInfo::AddValue(document, root, "ItemState#", "%d", state);
    XmlFileInfo::AddValue(document, root, "FinalPhysicalPocket", "%d", static_cast<int32_t>(info.finalPocket));
    std::string xml;
    document.GetXml(xml);
    // Removed before the host is told: if the host calls ItemCompleted from inside ItemFinished,
    // the count must already be down or feeding would not go on. The values needed are in the copy
    // made above.
    items_.Remove(kItemKey, item);
    if (feedTimerOn_) SetTimer(kFeedTimer, static_cast<uint32_t>(mainHopperTimeout_.load()));
    if (host_) host_->ItemFinished(DeviceName(), xml);
}

// Picks up feed decisions that had to wait for the list to empty; they are made when the last open
// item is done.
bool PluginMain::ItemCompleted(std::string device, int32_t itemNumber) {
    PluginCallLogger logger("PluginMain::ItemCompleted(\"%s\", %d)", device.c_str(), itemNumber);
    PluginBase::ItemCompleted(device, itemNumber);
    // The flow ended while items were open, so OnTrivoFlowStopped returned early and is run again
    // here. The decision comes first with false, as the flow has already stopped.
    if (flowStoppedSeen_ && !feedEnded_ && items_.Count() == 0) {
        FeedNextItemOrStop(false);
        // If the line above started a new flow this call still runs, and then works with the
        // reason and counts as they now stand.
        OnTrivoFlowStopped(false);
    } else if (stopAfterPending_ && items_.Count() == 0) {
        FeedNextItemOrStop(true);
    }
    return true;
}

// ---- Feeding -------------------------------------------------------------------

PluginMain::FlowModeChoice PluginMain::ChooseFlowMode(const FlowModeInputs& in) {
    // The first match wins: feed-any mode, then a mode preset for the next flow, then source and
    // count. If none applies, the defaults of FlowModeChoice stand.
    FlowModeChoice choice;
    if (in.feedAnyMode != -1 && in.productLine == 3 && in.countArgument != 1 && !in.ocrReaderNeeded) {
        choice.mode = in.feedAnyMode == 13 ? 13 : 12;
        choice.singleItemFlow = choice.feedCountOne = in.feedAnyMode == 13;
        return choice;
    }
    if (in.nextFlowMode != -1) {
        // A preset mode is used for one flow: OnTrivoFlowStopped and OnTrivoHopperEmpty set it
        // back to -1.
        choice.mode = in.nextFlowMode;
        return choice;
    }
    if (in.feedSource == 3) {
        // A count of 1 gives mode 9. A count of 5 gives 9 with an OCR reader and 8 without, and a
        // count of 0 gives 8 in both cases.
        choice.singleItemFlow = in.countArgument == 1 || (in.countArgument != 0 && in.ocrReaderNeeded);
        choice.mode = choice.singleItemFlow ? 9 : 8;
    } else if (in.productLine == 23 && in.feedCount == 2) {
        choice.mode = 1;
    } else if (in.zentorLine && ((in.countArgument != 0 && in.ocrReaderNeeded) || in.countArgument == 1)) {
        choice.singleItemFlow = true;
        choice.mode = in.feedAnyMode != -1 && in.productLine == 3 ? 13 : 1;
    }
    return choice;
}

// Takes the semaphore and posts the flow start. The semaphore stays held until OnStartFeeding
// releases it, or is released here if posting fails.
bool PluginMain::StartFeeding(std::string device, int32_t feedSource, int32_t feedCount) {
    PluginCallLogger logger("PluginMain::StartFeeding(\"%s\", %d, %d)", device.c_str(), feedSource, feedCount);
    // The semaphore of the earlier start is released only on this thread, by
    // the start still waiting in the message queue.
    if (flowStartPending_) {
        LogError("StartFeeding refused: the flow start of an earlier StartFeeding has not run yet.");
        return false;
    }
    if (!PluginBase::StartFeeding(device, feedSource, feedCount)) return false;
    LogInfo("Waiting for Feed/Exception Semaphore");
    if (platform::waitAny({&feedSemaphore_, &shutdownEvent_}, kFeedSemaphoreWaitMs) != platform::kWaitObject0) {
        LogError("Gave up waiting for the Feed/Exception Semaphore after %u ms; feeding does not start.",
                 kFeedSemaphoreWaitMs);
        return false;
    }
    LogInfo("Aquired Feed/Exception for Semaphore");
    ChangeDeviceState(DeviceName(), DeviceState_Feeding);
    int32_t countArgument = feedCount;
    if (doubleDocMode_ && !doubleFeedDetection_) {
        std::string first, second;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            first = uniqueReader_.GetXmlValue("UniqueOptions/Varcoe_DoubleDoc_Mode/MessageLine1");
            second = uniqueReader_.GetXmlValue("UniqueOptions/Varcoe_DoubleDoc_Mode/MessageLine2");
        }
        std::string message = first;
        if (!second.empty()) message += "\n\n" + second;
        LogInfo("Varcoe double-document feed mode is activated");
        LogInfo("Displaying message: %s", message.c_str());
        // Changes just the argument for the flow start, so that the library feeds one document at
        // a time.
        countArgument = 1;
    }
    stopRequested_ = false;
    if (singleItemHopper_ && feedSource == 0) feedTimerOn_ = true;
    // Set before posting, because OnStartFeeding may run and clear it before PostToWindow returns.
    // Set afterwards, it could stay on and refuse every later start.
    flowStartPending_ = true;
    if (!PostToWindow(kMsgStartFeeding, static_cast<uintptr_t>(feedSource), countArgument)) {
        flowStartPending_ = false;
        platform::releaseSemaphore(feedSemaphore_);
        LogError("StartFeeding refused: the plug-in has no window to start the flow from.");
        return false;
    }
    return true;
}

intptr_t PluginMain::OnStartFeeding(int32_t feedSource, int32_t countArgument) {
    stopReason_ = -1;
    SetDriverState(9);
    flowState_ = 5;
    flowStoppedSeen_ = false;
    feedEnded_ = false;
    nextToLastStopIssued_ = false;
    stopAfterPending_ = false;
    const std::string code = proxy_ ? proxy_->GetEpExceptionCode(false) : std::string();
    const bool exceptionSinceStart = exceptionInProgress_ || hostHandlingPending_;
    if (invalidEndorserFontIsException_ && exceptionSinceStart && exceptionStop_ && code == "0001610005") {
        LogInfo("We ran into an exception while starting to feed. We will now terminate feeding.");
        // With this flag set, OnTrivoFlowStopped holds the report back; reason 8 stays in place
        // until exception handling is over.
        feedStopAfterException_ = true;
        stopReason_ = 8;
        OnTrivoFlowStopped(false);
    } else {
        FlowModeInputs in;
        in.feedSource = feedSource;
        in.countArgument = countArgument;
        in.feedCount = feedCount_;
        in.feedAnyMode = feedAnyMode_;
        in.nextFlowMode = nextFlowMode_;
        in.productLine = productLine_;
        in.zentorLine = zentorLine_;
        in.ocrReaderNeeded = ocrReaderNeeded_;
        const FlowModeChoice choice = ChooseFlowMode(in);
        // The flag is only raised here; OnFlowStopped lowers it when feeding ends.
        if (choice.singleItemFlow) singleItemFlow_ = true;
        if (choice.feedCountOne) feedCount_ = 1;
        if (proxy_) proxy_->FlowStart(choice.mode);
        if (feedTimerOn_) SetTimer(kFeedTimer, static_cast<uint32_t>(mainHopperTimeout_.load()));
    }
    // Both branches come through here. The flag is cleared before the semaphore is released, so a
    // start is not refused once the semaphore is free.
    flowStartPending_ = false;
    LogInfo("Releasing Feed/Exception Semaphore");
    platform::releaseSemaphore(feedSemaphore_);
    return 0;
}

void PluginMain::FeedNextItemOrStop(bool issueFlowStop) {
    const int32_t count = feedCount_;
    const int32_t fed = itemsFed_;
    // A reason already set is kept. A count of 0 means no limit; with a count of 3, the third item
    // sets reason 0.
    if (stopReason_ == -1) {
        if (count != 0 && fed == count)
            stopReason_ = 0;
        else if (stopRequested_)
            stopReason_ = 4;
    }
    if (zentorLine_ && count == 1 && fed == 1) issueFlowStop = false;
    if (stopReason_ != -1) {
        SetDriverState(DriverState_GoingReady);
        if (issueFlowStop && proxy_) proxy_->FlowStop();
        if (items_.Count() == 0) {
            flowState_ = 4;
            LogInfo("State %d", 4);
        }
        return;
    }
    if (!proxy_) return;
    if (zentorLine_ && ocrReaderNeeded_) {
        // This line is fed item by item, so each decision starts a new flow. The mark of the last
        // stop is cleared before FlowStart, or it would be taken for the end of the new flow.
        singleItemFlow_ = true;
        flowStoppedSeen_ = false;
        proxy_->FlowStart(feedAnyMode_ != -1 && productLine_ == 3 ? 13 : feedSource_ == 3 ? 9 : 1);
    } else if (productLine_ == 23 && count >= 2 && fed >= count - 2) {
        if (!nextToLastStopIssued_ && count != 2) {
            proxy_->FlowStop();
            nextToLastStopIssued_ = true;
        } else {
            singleItemFlow_ = true;
            flowStoppedSeen_ = false;
            proxy_->FlowStart(1);
        }
    }
}

bool PluginMain::StopFeeding(std::string device) {
    PluginCallLogger logger("PluginMain::StopFeeding(\"%s\")", device.c_str());
    PluginBase::StopFeeding(device);
    // Set first, so that a feed decision made meanwhile on another thread already sees the
    // request.
    stopRequested_ = true;
    // Without a library the state is 0, which leads to the last branch and keeps the FlowStop
    // below off a null pointer.
    const int32_t trackState = proxy_ ? proxy_->GetTTrackState() : 0;
    if (singleItemFlow_ && items_.Count() != 0)
        stopAfterPending_ = true;
    else if (trackState == kTrackFeeding || trackState == kTrackStopping)
        proxy_->FlowStop();
    else {
        // Not feeding: the stop is reported now, whatever an earlier flow did.
        feedEnded_ = false;
        OnTrivoFlowStopped(false);
    }
    return true;
}

void PluginMain::OnTrivoFlowStopped(bool fromEvent) {
    if (fromEvent) FirePassthoughEvent("FlowStopped");
    // Set even if items are still open, since ItemCompleted relies on it to finish the job later.
    flowStoppedSeen_ = true;
    nextFlowMode_ = -1;
    if (items_.Count() != 0) return;
    if (feedStopAfterException_) {
        LogInfo("Waiting until after exception handling to trigger flow stop.");
        return;
    }
    // A requested stop is reported ahead of a reached count, and within it reason 8 goes ahead of
    // 4.
    if (stopRequested_ || stopReason_ == 8) {
        stopRequested_ = false;
        if (stopReason_ == 8) {
            OnFlowStopped(8);
            stopReason_ = -1;
        } else {
            OnFlowStopped(4);
        }
    } else if (feedCount_ != 0 && itemsFed_ >= feedCount_) {
        OnFlowStopped(0);
    } else if (feedSource_ == 0 && stopReason_ == 1) {
        OnFlowStopped(1);
    } else if (zentorLine_ && (ocrReaderNeeded_ || itemsFed_ != feedCount_)) {
        // The flow ended with no reason to end feeding, so the next one may be started.
        FeedNextItemOrStop(true);
    }
}

void PluginMain::OnTrivoHopperEmpty() {
    nextFlowMode_ = -1;
    FirePassthoughEvent("HopperEmpty");
    // Reported at once, without waiting for open items, unlike the path through
    // OnTrivoFlowStopped.
    if (feedSource_ == 0) OnFlowStopped(1);
}

void PluginMain::OnFlowStopped(int32_t reason) {
    // The event thread and the host's thread may both find the flow over;
    // feeding ends once.
    if (feedEnded_.exchange(true)) return;
    SetDriverState(DriverState_Ready);
    // Cleared before the timer is killed, because DoItemFinished restarts the timer while the flag
    // is on.
    feedTimerOn_ = false;
    KillTimer(kFeedTimer);
    FeedingStopped(reason);
    singleItemFlow_ = false;
}

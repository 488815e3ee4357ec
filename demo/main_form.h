// The demo's main window: its widgets, the commands behind its buttons and
// menus, the document flow that runs in its event handlers, and the display
// of the scan list.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QMainWindow>

#include "demo/prandek_wrapper.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"

class Entry;
class Label;
class QAction;
class QContextMenuEvent;
class QShowEvent;
class QResizeEvent;
namespace Ui { class MainForm; }

class DebugForm;
class InternalOptions;
class OptionEntry;
class QDialog;

// Where the window asks a person something: tests and the scripted scan
// answer instead.
struct DemoDialogs {
    // Runs an option or device dialog modally.
    std::function<void(QDialog& dialog)> runModal;
    std::function<void(const QString& title, const QString& text)> information;
    std::function<QString(const QString& title, const QString& start)> chooseFolder;
};

class MainForm : public QMainWindow, public PrandekEventSink {
    Q_OBJECT
public:
    // dialogs: null for the real ones.
    explicit MainForm(int mode, QWidget* parent = nullptr, const DemoDialogs* dialogs = nullptr);
    ~MainForm() override;

    void OnConnected(PrandekHandle* handle) override;
    void OnDisconnected(PrandekHandle* handle) override;
    void OnDocComplete(PrandekHandle* handle) override;
    void OnDocImageComplete(PrandekHandle* handle) override;
    void OnDocReadComplete(PrandekHandle* handle) override;
    void OnExceptionComplete(PrandekHandle* handle) override;
    void OnExceptionInProgress(PrandekHandle* handle) override;
    void OnFlowStopped(PrandekHandle* handle) override;
    void OnHopperEmpty(PrandekHandle* handle) override;
    void OnIdle(PrandekHandle* handle) override;
    void OnMachineDead(PrandekHandle*) override {}
    void OnPoweredDown(PrandekHandle* handle) override;
    void OnPoweredUp(PrandekHandle* handle) override;
    void OnPoweringUp(PrandekHandle* handle) override;
    void OnReadying(PrandekHandle* handle) override;
    void OnReadyToProcess(PrandekHandle* handle) override;
    void OnStateException(PrandekHandle* handle, const char* state, const char* method,
                          const char* message) override;
    void OnWarning(PrandekHandle*) override {}

    virtual std::string StripSpaces(const std::string& text) const;
    virtual void WriteImageFile(const uint8_t* bytes, size_t offset, size_t size, const std::string& path);
    // The outstanding entry with this application document number and its
    // reader document number, or null and -1.
    virtual Entry* FindOutstandingEntry(int32_t documentNumber, int32_t* readerNumber);

    // The thumbnail at index (0 to 7) is the one shown large, marked with a
    // drop shadow.
    void SelectImage(int index);
    int SelectedImage() const { return selected_; }
    void ClearImagesAndCodelines();
    void ShowTrackStatus();
    void SetTaskbarProgress(int state);
    int TaskbarProgress() const { return taskbarState_; }
    void SetActionsEnabled(bool on);
    void UpdateReaderCaptions();
    void SetupEndorser();
    void PrimeNextEndorsement();
    int FeatureFitted(int feature);
    void ApplyFeature();
    void RestoreDefaultConfig();

    Ui::MainForm& form() { return *ui_; }
    Prandek* wrapper() const { return wrapper_.get(); }
    const std::string& programFolder() const { return programFolder_; }
    std::string imageFolder() const;
    // Documents handed over to the list since the window was built.
    int documentsCompleted() const { return completed_.load(); }

signals:
    void DocComplete(ulong docId);
    void Idle();

public slots:
    void actionShowDebugForm();
    void btnTestStringsClicked();
    void btnScanClicked();
    void btnStopClicked();
    void btnClearClicked();
    void btnClearTrackClicked();
    void action_ImageClicked();
    void action_EndorserClicked();
    void action_FeederClicked();
    void action_ReaderClicked();
    void action_OpenConfigClicked();
    void action_SaveConfigClicked();
    void action_RestoreDefaultConfigClicked();
    void action_ExitClicked();
    void action_AboutClicked();
    void lstScansSelectionChanged();
    void SetImageHelper(Label* label, const void* bytes, unsigned long size, const char* name);
    void FindAvailableImage(Entry* entry);
    void SetImages(Entry* entry);
    void SetCodelines(Entry* entry);
    void DocCompleteSink(ulong docId);
    void IdleSink();
    void lblsUpdateHelper();
    void lblsUpdateHelper(int index);
    void lblFront1Clicked();
    void lblFront2Clicked();
    void lblRear1Clicked();
    void lblRear2Clicked();
    void lblSnipClicked();
    void lblF4BmpClicked();
    void lblR3BmpClicked();
    void lblF5BmpClicked();
    virtual void cbxFeaturesChanged(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class MainFormTestPeer;

    void registerOptions();
    int intOption(const char* name) const;
    std::string textOption(const char* name) const;
    void featureCheck();
    // Runs on the window thread, in the order posted.
    void onWindow(std::function<void()> work);
    void setMessage(const QString& text);
    // The endorsement lines with the document count added (when "ADDCOUNT" is 1).
    std::array<std::string, 4> endorsementLines(int number) const;
    int startFlowMode(bool fromReady) const;
    // The flow mode with which a demand-fed flow starts again once it stopped.
    static int demandRestartFlowMode(int flowIdCard);
    void shutDown();
    // The end of a document's flow on the event thread: its files, its code
    // line and the hand-over to the window thread.
    void completeDocument(int32_t number, uint32_t deviceInfo, int type);
    // The exception-handler program: started unless one runs already, and
    // closed at exit only by the window that started it.
    void startCravish();
    void closeCravish();

    int mode_;
    bool networkScanner_ = false;
    std::unique_ptr<Ui::MainForm> ui_;
    std::unique_ptr<Prandek> wrapper_;
    std::string programFolder_;
    std::array<Label*, 8> thumbnails_{};
    int selected_ = 0;
    int32_t shownDocument_ = 0;  // document number of the entry on display, for error lines
    std::atomic<int32_t> nextDocument_{1};
    platform::Handle poweredDown_;
    platform::Handle handOver_;
    platform::Handle idle_;
    mutable std::mutex optionsLock_;  // the options are loaded on the window thread, read on the event thread
    std::unique_ptr<InternalOptions> options_;
    std::vector<std::unique_ptr<OptionEntry>> optionEntries_;
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> flowRunning_{false};
    std::atomic<int> featureFitted_{1};
    std::atomic<int> feature_{0};
    std::atomic<int> taskbarState_{0};
    std::atomic<bool> closing_{false};  // the window is going: hand-overs write their files but wait for nothing
    std::unique_ptr<DebugForm> debugForm_;
    std::mutex outstandingLock_;
    std::map<int32_t, std::unique_ptr<Entry>> outstanding_;  // by reader document number
    std::array<QAction*, 7> menuActions_{};
    mutable std::mutex foldersLock_;
    std::string imageFolder_;
    std::string imageBaseFolder_;
    int listLimit_ = 200;
    std::string sorterIdentifier_;
    std::string addressBase_;
    int basePort_ = -1;
    std::atomic<int> completed_{0};
    DemoDialogs dialogs_;
    bool connected_ = false;  // the hand-over connection is made once
    platform::ChildProcess cravish_;  // none unless this window started it
};

// The program mode a command line chooses: "-m outofbox", then
// "-m engineering", then "-m demoorsales", each overriding the one before.
int ProgramModeOf(const std::string& commandLine);

// "enabledump" anywhere in the command line: a fault or abort of the program
// leaves "QuindleDemo.dmp" in the current folder. True when the dump was
// asked for and installed.
bool EnableDumpIfAsked(const std::string& commandLine);

// Logs one line naming the image formats ("jpeg", "tiff") the program cannot
// read; the thumbnails need both. True when both are there.
bool CheckImageReaders();

// The demo's main window. This part holds its widgets and the display of the
// scan list: the selected document's thumbnails, its large image and its
// code lines.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <QMainWindow>

#include "demo/prandek_wrapper.h"

class Entry;
class Label;
class QResizeEvent;
namespace Ui { class MainForm; }

class MainForm : public QMainWindow, public PrandekEventSink {
    Q_OBJECT
public:
    explicit MainForm(int mode, QWidget* parent = nullptr);
    ~MainForm() override;

    // \todo The document flow behind these comes with the window's commands.
    void OnConnected(PrandekHandle*) override {}
    void OnDisconnected(PrandekHandle*) override {}
    void OnDocComplete(PrandekHandle*) override {}
    void OnDocImageComplete(PrandekHandle*) override {}
    void OnDocReadComplete(PrandekHandle*) override {}
    void OnExceptionComplete(PrandekHandle*) override {}
    void OnExceptionInProgress(PrandekHandle*) override {}
    void OnFlowStopped(PrandekHandle*) override {}
    void OnHopperEmpty(PrandekHandle*) override {}
    void OnIdle(PrandekHandle*) override {}
    void OnMachineDead(PrandekHandle*) override {}
    void OnPoweredDown(PrandekHandle*) override {}
    void OnPoweredUp(PrandekHandle*) override {}
    void OnPoweringUp(PrandekHandle*) override {}
    void OnReadying(PrandekHandle*) override {}
    void OnReadyToProcess(PrandekHandle*) override {}
    void OnStateException(PrandekHandle*, const char*, const char*, const char*) override {}
    void OnWarning(PrandekHandle*) override {}

    // The thumbnail at index (0 to 7) is the one shown large, marked with a
    // drop shadow.
    void SelectImage(int index);
    int SelectedImage() const { return selected_; }
    void ClearImagesAndCodelines();
    Ui::MainForm& form() { return *ui_; }

public slots:
    void lstScansSelectionChanged();
    void SetImageHelper(Label* label, const void* bytes, unsigned long size, const char* name);
    void FindAvailableImage(Entry* entry);
    void SetImages(Entry* entry);
    void SetCodelines(Entry* entry);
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

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int mode_;
    std::unique_ptr<Ui::MainForm> ui_;
    std::array<Label*, 8> thumbnails_{};
    int selected_ = 0;
    int32_t shownDocument_ = 0;  // document number of the entry on display, for error lines
};

// Logs one line naming the image formats ("jpeg", "tiff") the program cannot
// read; the thumbnails need both. True when both are there.
bool CheckImageReaders();

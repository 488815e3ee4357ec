// A label that reports a mouse press as clicked(): the scan list's thumbnails.
#pragma once

#include <QEvent>
#include <QLabel>

class Label : public QLabel {
    Q_OBJECT
public:
    explicit Label(QWidget* parent = nullptr) : QLabel(parent) {}

signals:
    void clicked();

protected:
    bool event(QEvent* e) override {
        const bool handled = QLabel::event(e);
        if (e->type() != QEvent::MouseButtonPress) return handled;
        emit clicked();
        return true;
    }
};

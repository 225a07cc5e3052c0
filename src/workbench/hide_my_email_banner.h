#pragma once

// The notice for users who signed in with Apple's Hide My Email: their
// address is a relay address, and a sealed file opens only for the addresses
// its baker listed, so the banner shows that address to pass on. It takes no
// space while the authentication service's flag is off.
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;

namespace tressel {

class AuthService;

class HideMyEmailBanner : public QWidget {
    Q_OBJECT
public:
    explicit HideMyEmailBanner(AuthService& auth, QWidget* parent = nullptr);

    // The most height the banner may take, margins included.
    void setMaxHeight(int height);
    int maxHeight() const { return maxHeight_; }

    QToolButton* dismissButton() const { return dismiss_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    AuthService& auth_;
    int maxHeight_ = QWIDGETSIZE_MAX;
    QWidget* card_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* address_ = nullptr;
    QToolButton* dismiss_ = nullptr;
};

}  // namespace tressel

#include "shell/theme.h"

#include "foundation/log_service.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#include <future>
#include <thread>

namespace tressel {

namespace {

// The font warm-up of the running application (see warmUpFonts).
struct FontWarmUp {
    std::promise<void> applicationReady;  // the application object exists
    bool applicationSignalled = false;
    std::shared_future<void> loaded;     // the first frame's fonts registered, font database read
    std::shared_future<void> allLoaded;  // every font registered
};

// Made once and never deleted: on a launch that hands over to a running
// instance, the worker still waits on it when the process exits.
FontWarmUp*& fontWarmUp() {
    static FontWarmUp* warmUp = nullptr;
    return warmUp;
}

QStringList& familiesFound() {
    static QStringList families;
    return families;
}

// The folders where the font files are installed: beside the executable
// (an installed build) and in the source tree's asset folder (a developer
// build run from the build folder).
QStringList fontFolders() {
    QStringList folders;
    const QString appDir = QCoreApplication::applicationDirPath();
    folders << appDir + QStringLiteral("/assets/fonts") << appDir + QStringLiteral("/../assets/fonts");
#ifdef TRESSEL_ASSET_DIR
    folders << QStringLiteral(TRESSEL_ASSET_DIR "/fonts");
#endif
    return folders;
}

// The faces the theme uses, as the build installs them.
constexpr const char* kFontFileNames[] = {
    "Geist-Regular.ttf",     "Geist-Medium.ttf",     "Geist-SemiBold.ttf",     "Geist-Bold.ttf",
    "GeistMono-Regular.ttf", "GeistMono-Medium.ttf", "GeistMono-SemiBold.ttf", "GeistMono-Bold.ttf"};

// The font files of the first folder that has any (looked up by name: a
// listing with name filters costs several milliseconds at start-up).
const QStringList& fontFiles() {
    static const QStringList files = [] {
        QStringList found;
        for (const QString& folder : fontFolders()) {
            for (const char* name : kFontFileNames) {
                const QString path = folder + QLatin1Char('/') + QLatin1String(name);
                if (QFileInfo::exists(path)) {
                    found << path;
                }
            }
            if (!found.isEmpty()) {
                break;
            }
        }
        return found;
    }();
    return files;
}

// Each registered face is read by fontconfig, and Qt reads its font
// database again afterwards: the faces the splash window paints with (its
// caption, version and links) are registered before the first frame, the
// others while it is painted.
enum class FontStage { firstFrame, rest, all };

bool paintsFirstFrame(const QString& file) {
    static const QStringList names = {QStringLiteral("Geist-SemiBold.ttf"), QStringLiteral("GeistMono-Regular.ttf"),
                                      QStringLiteral("GeistMono-Medium.ttf")};
    return names.contains(QFileInfo(file).fileName());
}

void registerFonts(FontStage stage) {
    QList<int> ids;
    for (const QString& file : fontFiles()) {
        if (stage == FontStage::all || (stage == FontStage::firstFrame) == paintsFirstFrame(file)) {
            ids << QFontDatabase::addApplicationFont(file);
        }
    }
    // All files first, then their families: asking for a font's families
    // reads the whole font database again, once is enough.
    for (const int id : ids) {
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            if (!familiesFound().contains(family)) {
                familiesFound() << family;
            }
        }
    }
    if (stage != FontStage::firstFrame && familiesFound().isEmpty()) {
        log().d(QStringLiteral("Geist fonts not installed; using the system's sans-serif"));
    }
}

const char* buttonKindName(ButtonKind kind) {
    switch (kind) {
    case ButtonKind::primary: return "primary";
    case ButtonKind::primaryCompact: return "primaryCompact";
    case ButtonKind::secondary: return "secondary";
    case ButtonKind::link: return "link";
    case ButtonKind::linkDanger: return "linkDanger";
    case ButtonKind::text: return "text";
    }
    return "text";
}

const char* textStyleName(TextStyle style) {
    switch (style) {
    case TextStyle::display: return "display";
    case TextStyle::title: return "title";
    case TextStyle::bodyLarge: return "bodyLarge";
    case TextStyle::bodyMedium: return "bodyMedium";
    case TextStyle::bodySmall: return "bodySmall";
    case TextStyle::labelLarge: return "labelLarge";
    case TextStyle::labelSmall: return "labelSmall";
    case TextStyle::caption: return "caption";
    }
    return "bodyMedium";
}

void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// The keyboard focus of a push button shows as a 2-px ring in the focus
// colour along the button's edge, around its label and padding: the widget
// style's own focus frame, drawn inside around the label, would cross the
// text. The ring lies over the button's edge, so the button keeps its size
// and its label does not move when the focus comes or goes. (Tool buttons
// draw no focus frame under a style sheet: the sheet gives them a border that
// takes the focus colour.)
class FocusRingStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect &&
            qobject_cast<const QPushButton*>(widget)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(QColor::fromRgba(palette::focus), 2));
            painter->setBrush(Qt::NoBrush);
            painter->setClipping(false);
            painter->drawRoundedRect(QRectF(widget->rect()).adjusted(1, 1, -1, -1), 3, 3);
            painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// A focused push button presses on Enter as on Space. Qt's buttons take
// Enter only inside a QDialog (where they are "auto default"); everywhere
// else it went past them to their parents, and a focused "Accept and
// continue" or a notice's button did nothing. A dialog's own buttons keep
// Qt's handling (Enter there presses the focused one, else the default).
class EnterPressesButtons : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) {
            return false;
        }
        // The focus as the window keeps it: keys reach a window that Qt does
        // not take for active too.
        if (button->window()->focusWidget() != button || !button->isEnabled() || !button->isVisible() ||
            button->autoDefault() || button->isDefault()) {
            return false;
        }
        button->click();
        return true;
    }
};

}  // namespace

QString cssColor(QRgb rgba) {
    const QColor c = QColor::fromRgba(rgba);
    return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

void setButtonKind(QWidget* button, ButtonKind kind) {
    button->setProperty("buttonStyle", QString::fromLatin1(buttonKindName(kind)));
    // Buttons take focus from the keyboard only, so the focus ring marks
    // keyboard focus and a click leaves no ring behind.
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    restyle(button);
}

void setTextStyle(QWidget* label, TextStyle style) {
    label->setProperty("textStyle", QString::fromLatin1(textStyleName(style)));
    if (style == TextStyle::labelSmall || style == TextStyle::caption) {
        QFont f = label->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, style == TextStyle::caption ? 1.1 : 0.8);
        label->setFont(f);
    }
    restyle(label);
}

QFont AppTheme::font(int pixelSize, QFont::Weight weight) {
    QFont f(QString::fromLatin1(fontFamily));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QFont AppTheme::monoFont(int pixelSize, QFont::Weight weight) {
    QFont f(QString::fromLatin1(monoFamily));
    f.setStyleHint(QFont::Monospace);
    f.setFamilies({QString::fromLatin1(monoFamily), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QStringList AppTheme::registeredFamilies() {
    waitForAllFonts();
    return familiesFound();
}

QString AppTheme::styleSheet() {
    using namespace palette;
    QString css = QStringLiteral(R"(
* { font-family: "Geist", "DejaVu Sans", sans-serif; }
QWidget#page, QWidget[surface="scaffold"] { background: %scaffold%; }
QWidget[surface="paper"] { background: %paper%; }
QWidget[surface="sand"] { background: %sand%; }
QLabel { color: %body%; font-size: 14px; }
QLabel[textStyle="display"] { color: %ink%; font-size: 28px; font-weight: 700; }
QLabel[textStyle="title"] { color: %ink%; font-size: 18px; font-weight: 600; }
QLabel[textStyle="bodyLarge"] { color: %body%; font-size: 16px; }
QLabel[textStyle="bodyMedium"] { color: %body%; font-size: 14px; }
QLabel[textStyle="bodySmall"] { color: %muted%; font-size: 12px; }
QLabel[textStyle="labelLarge"] { color: %ink%; font-size: 14px; font-weight: 600; }
QLabel[textStyle="labelSmall"] { color: %muted%; font-family: "Geist Mono", "DejaVu Sans Mono", monospace; font-size: 12px; font-weight: 500; }
QLabel[textStyle="caption"] { color: %muted%; font-size: 11px; font-weight: 600; }
QPushButton, QToolButton { min-height: 24px; min-width: 28px; border-radius: 4px; font-size: 14px; }
QToolButton { border: 2px solid transparent; outline: none; }
QToolButton:focus { border-color: %focus%; }
QPushButton { background: transparent; color: %body%; border: none; padding: 10px 8px; font-weight: 500; }
QPushButton:hover { background: %sand%; }
QPushButton[buttonStyle="primary"], QPushButton[buttonStyle="primaryCompact"] {
  background: %accent%; color: white; border: none; padding: 12px 16px; font-weight: 600; min-height: 24px; }
QPushButton[buttonStyle="primaryCompact"] { min-height: 20px; }
QPushButton[buttonStyle="primary"]:disabled, QPushButton[buttonStyle="primaryCompact"]:disabled { background: %line%; color: %muted%; }
QPushButton[buttonStyle="secondary"] { background: transparent; color: %ink%; border: 1px solid %line%; padding: 11px 16px; font-weight: 600; min-height: 20px; }
QPushButton[buttonStyle="secondary"]:hover { background: %sand%; }
QPushButton[buttonStyle="secondary"]:disabled { color: %muted%; }
QPushButton[buttonStyle="link"], QPushButton[buttonStyle="linkDanger"] {
  background: transparent; color: %body%; padding: 8px 4px; min-height: 28px; font-size: 13px; font-weight: 600; text-decoration: underline; text-align: left; }
QPushButton[buttonStyle="linkDanger"] { color: %error%; }
QPushButton[buttonStyle="link"]:disabled, QPushButton[buttonStyle="linkDanger"]:disabled { color: %muted%; }
QPushButton:disabled { color: %muted%; }
QLineEdit { background: %paper%; color: %ink%; border: 1px solid %line%; border-radius: 4px; padding: 13px 12px; font-size: 14px; selection-background-color: %accent%; }
QLineEdit:focus { border: 2px solid %focus%; padding: 12px 11px; }
QLineEdit[invalid="true"] { border: 1px solid %error%; }
QLineEdit[invalid="true"]:focus { border: 2px solid %error%; }
QLineEdit:disabled { color: %muted%; }
QFrame[card="true"] { background: %paper%; border: 1px solid %rule%; border-radius: 4px; }
QFrame[dialogCard="true"] { background: %paper%; border: 1px solid %line%; border-radius: 6px; }
QFrame[divider="true"] { background: %rule%; max-height: 1px; min-height: 1px; border: none; }
QProgressBar { background: %rule%; border: none; max-height: 2px; }
QProgressBar::chunk { background: %accent%; }
QCheckBox { color: %body%; font-size: 14px; min-height: 44px; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QToolTip { background: %ink%; color: white; border: none; }
)");
    const std::pair<const char*, QRgb> roles[] = {
        {"%ink%", ink},       {"%body%", body},   {"%muted%", muted}, {"%line%", line},
        {"%rule%", rule},     {"%paper%", paper}, {"%sand%", sand},   {"%accent%", accent},
        {"%amber%", amber},   {"%focus%", focus}, {"%error%", error}, {"%scaffold%", scaffold},
    };
    for (const auto& [name, value] : roles) {
        css.replace(QString::fromLatin1(name), cssColor(value));
    }
    return css;
}

void AppTheme::warmUpFonts() {
    if (fontWarmUp()) {
        return;
    }
    auto* warmUp = new FontWarmUp;
    fontWarmUp() = warmUp;
    std::promise<void> loaded;
    std::promise<void> allLoaded;
    warmUp->loaded = loaded.get_future().share();
    warmUp->allLoaded = allLoaded.get_future().share();
    // Detached: a launch that hands over to a running instance exits without
    // waiting for it (it then waits for an application that never comes).
    std::thread([ready = warmUp->applicationReady.get_future(), loaded = std::move(loaded),
                 allLoaded = std::move(allLoaded)]() mutable {
        // Qt's font database initialises fontconfig the same way when it
        // first needs a font; done already, that is only a check.
        FcInit();
        // Qt's font database needs the application object's platform.
        ready.wait();
        registerFonts(FontStage::firstFrame);
        QFontDatabase::families();
        loaded.set_value();
        registerFonts(FontStage::rest);
        QFontDatabase::families();
        allLoaded.set_value();
    }).detach();
}

void AppTheme::waitForFonts() {
    if (fontWarmUp() && fontWarmUp()->applicationSignalled) {
        fontWarmUp()->loaded.wait();
    }
}

void AppTheme::waitForAllFonts() {
    if (fontWarmUp() && fontWarmUp()->applicationSignalled) {
        fontWarmUp()->allLoaded.wait();
    }
}

void AppTheme::apply(QApplication& app) {
    if (FontWarmUp* warmUp = fontWarmUp()) {
        if (!warmUp->applicationSignalled) {
            warmUp->applicationSignalled = true;
            warmUp->applicationReady.set_value();
        }
    } else {
        static bool registered = false;
        if (!registered) {
            registered = true;
            registerFonts(FontStage::all);
        }
    }
    QPalette p = app.palette();
    p.setColor(QPalette::Window, QColor::fromRgba(palette::scaffold));
    p.setColor(QPalette::Base, QColor::fromRgba(palette::paper));
    p.setColor(QPalette::AlternateBase, QColor::fromRgba(palette::sand));
    p.setColor(QPalette::WindowText, QColor::fromRgba(palette::ink));
    p.setColor(QPalette::Text, QColor::fromRgba(palette::ink));
    p.setColor(QPalette::Button, QColor::fromRgba(palette::paper));
    p.setColor(QPalette::ButtonText, QColor::fromRgba(palette::ink));
    p.setColor(QPalette::Highlight, QColor::fromRgba(palette::accent));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(palette::muted));
    p.setColor(QPalette::ToolTipBase, QColor::fromRgba(palette::ink));
    p.setColor(QPalette::ToolTipText, Qt::white);
    app.setPalette(p);
    app.setFont(font(14));
    static bool ringed = false;
    if (!ringed) {
        ringed = true;
        app.setStyle(new FocusRingStyle);
        app.installEventFilter(new EnterPressesButtons(&app));
    }
    app.setStyleSheet(styleSheet());
}

}  // namespace tressel

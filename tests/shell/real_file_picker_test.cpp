/*
 * Runs the picker against dialogs that really open and answers them from a timer, since no user is
 * there to click. The answer has to be armed before each pick: the timer polls while await keeps
 * the test waiting, finds the visible dialog and accepts, rejects or destroys it. Answers capture
 * locals such as the temporary directory by reference, which holds because each pick is awaited
 * before they leave scope.
 */
#include "shell/real_file_picker.h"

#include "support/async.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace tressel;
using tressel::test::await;

namespace {

// Answers the next file dialog that opens, as a user would.
void answerNextDialog(std::function<void(QFileDialog*)> answer) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog && dialog->isVisible()) {
                // Deferred because the timer is still emitting its signal here. The return after
                // the answer matters too: the answer may have deleted the dialog, which the widget
                // list in this loop still points to.
                timer->deleteLater();
                answer(dialog);
                return;
            }
        }
    });
    timer->start(5);
}

}  // namespace

TEST(RealFilePicker, DeliversTheChosenFilesWithoutTheirContents) {
    QTemporaryDir dir;
    for (const char* name : {"c.pdf", "a.txt", "b.docx"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    RealFilePicker picker;

    answerNextDialog([&](QFileDialog* dialog) {
        dialog->setDirectory(dir.path());
        dialog->selectFile(dir.filePath("a.txt"));
        // QFileDialog declares accept() protected while QDialog has it public; the call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    const auto single = await(picker.pickSingle());
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->name, "a.txt");
    EXPECT_EQ(single->path, dir.filePath("a.txt"));
    EXPECT_FALSE(single->hasBytes());

    answerNextDialog([&](QFileDialog* dialog) {
        dialog->setDirectory(dir.path());
        // Typed as a user would: several quoted names in the name field.
        if (auto* nameField = dialog->findChild<QLineEdit*>("fileNameEdit")) {
            nameField->setText("\"c.pdf\" \"a.txt\" \"b.docx\"");
        }
        static_cast<QDialog*>(dialog)->accept();
    });
    const QList<Picked> several = await(picker.pickMultiple());
    ASSERT_EQ(several.size(), 3);
    QStringList names;
    for (const Picked& file : several) {
        EXPECT_EQ(file.path.toStdString(), dir.filePath(file.name).toStdString());
        EXPECT_FALSE(file.hasBytes());
        names.append(file.name);
    }
    names.sort();
    EXPECT_EQ(names, QStringList({"a.txt", "b.docx", "c.pdf"}));

    answerNextDialog([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_FALSE(await(picker.pickSingle()).has_value());
    answerNextDialog([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(await(picker.pickMultiple()).isEmpty());

    QString startedIn;
    answerNextDialog([&](QFileDialog* dialog) {
        startedIn = dialog->directory().absolutePath();
        static_cast<QDialog*>(dialog)->accept();
    });
    // Nothing was selected, so accepting yields the directory the dialog started in.
    EXPECT_EQ(await(picker.pickDirectory(dir.path())).value_or(""), dir.path());
    EXPECT_EQ(startedIn, dir.path());
}

TEST(RealFilePicker, ADialogThatGoesAwayCountsAsCancelled) {
    RealFilePicker picker;
    // Neither answer goes through accept() or reject(): this one destroys the dialog inside the
    // timer's callback, the next once control is back in the event loop.
    answerNextDialog([](QFileDialog* dialog) { delete dialog; });
    EXPECT_FALSE(await(picker.pickDirectory()).has_value());
    answerNextDialog([](QFileDialog* dialog) { dialog->deleteLater(); });
    EXPECT_TRUE(await(picker.pickMultiple()).isEmpty());
}

// The monitor's window over the in-memory serial device, shared by its tests that run everywhere
// and by those that need POSIX (special files, process limits, pseudo-terminals).
#pragma once

#include "packview/unit1.h"
#include "tests/packview/known_unit.h"
#include "tests/support/fake_serial_device.h"
#include "ui/gui/error_presenter.h"
#include "ui/widgets/rotary_selector.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk::packview {

inline Lines linesOf(const QString& text)
{
    Lines lines;
    for (const QString& line : text.split(u'\n'))
        lines.push_back(line.toStdString());
    return lines;
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline int visibleMessageBoxes()
{
    int boxes = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(window) && window->isVisible())
            ++boxes;
    return boxes;
}

inline void click(QPushButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Keeps QLocale's default for the life of the object.
class DefaultLocale {
public:
    explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

// The window over the in-memory serial device with one port, COM1, and pauses that return at
// once: the timer's ticks talk to a silent line and cost nothing.
class MonitorWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto device = std::make_unique<platform::FakeSerialDevice>();
        fake = device.get();
        line = &fake->addPort("COM1");
        // Ticks pause here; a test may use the pause to queue what the user does meanwhile.
        form = std::make_unique<TForm1>(std::move(device), [this](std::uint32_t) {
            if (duringPause)
                duringPause();
        });
        form->now = [] { return kReportMoment; };
        form->show();
    }

    void TearDown() override { form.reset(); }

    // Turns the selector from OFF to unit 1 with "+", which opens COM1, then silently on to unit.
    void openAndShow(int unit)
    {
        click(form->Button1);
        ASSERT_EQ(form->link().port().COM_OTWIERANIE(), 1);
        form->pokretlo->setIndex(unit);
        form->poll().KTORY_WYBRANY = unit;
    }

    // What the poll cycle does in the silent step with "Detailed raport" down.
    void writeReport(std::int32_t unit)
    {
        form->ToggleBox1->setChecked(true);
        form->poll().CO_ROBIC = 7;
        form->AKUALIZUJ(unit);
    }

    // Clicks "Save raport to file" and lets the window open its dialog, which it does once the
    // handler of the click has returned.
    void clickSave()
    {
        click(form->Button2);
        QCoreApplication::sendPostedEvents();
    }

    platform::FakeSerialDevice* fake = nullptr;
    platform::FakeSerialDevice::Line* line = nullptr;
    std::function<void()> duringPause;
    std::unique_ptr<TForm1> form;
};

// Nothing but the error box changes when the file cannot be written.
class FailedSave : public MonitorWindow {
protected:
    void SetUp() override
    {
        MonitorWindow::SetUp();
        openAndShow(kReportUnit);
        fillKnownUnit(form->store(), kReportUnit);
        writeReport(kReportUnit);
        memoBefore = form->Memo1->toPlainText();
    }

    void expectOnlyTheErrorBox(const QString& path, const std::string& reason)
    {
        ASSERT_TRUE(form->errors().isShowing());
        const std::string message = form->errors().firstMessage().toStdString();
        EXPECT_NE(message.find(path.toStdString()), std::string::npos) << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
        EXPECT_EQ(form->Memo1->toPlainText(), memoBefore);
        EXPECT_EQ(form->pokretlo->index(), kReportUnit);
        EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 1);
        EXPECT_FALSE(form->ComboBox1->isEnabled());
        EXPECT_TRUE(form->Button2->isEnabled());
        EXPECT_TRUE(form->Timer1->isActive());
    }

    QString memoBefore;
};

} // namespace zelk::packview

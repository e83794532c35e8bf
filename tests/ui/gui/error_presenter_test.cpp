// The error presentation: one box at a time whatever the number of errors, a caller that is never
// held up, and a handler boundary that lets no exception through.

#include "platform/errors.h"
#include "ui/gui/error_presenter.h"
#include "ui/gui/event_pump.h"
#include "ui/gui/guarded.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <stdexcept>

using namespace zelk;
using namespace zelk::gui;

namespace {

// Counts what is on screen instead of asking the presenter, so a second box that it lost track of
// would show up. A box with a parent is still a top-level widget because dialogs are windows.
int visibleMessageBoxes()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible())
            ++count;
    return count;
}

class ErrorPresentation : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(300, 200);
        window.show();
    }

    // Declared before the presenter, which is given its address, so it is built first and
    // destroyed last.
    QWidget window;
    ErrorPresenter presenter{&window};
};

TEST_F(ErrorPresentation, aBurstOfErrorsOpensOneBoxThatCountsTheRest)
{
    // Even numbers throw RangeCheckError, odd ones a runtime_error. Error 0 opens the box and
    // keeps its main text; errors 1 to 9 bring moreCount() to 9, and the informative text carries
    // the latest, number 9.
    for (int error = 0; error < 10; ++error) {
        guarded(presenter, [&] {
            if (error % 2 == 0)
                throw RangeCheckError();
            throw std::runtime_error("error number " + std::to_string(error));
        });
        // Runs events between errors, so that a second box whose opening was put off would appear
        // and be counted.
        pumpEvents();
    }
    EXPECT_EQ(visibleMessageBoxes(), 1);
    ASSERT_NE(presenter.box(), nullptr);
    EXPECT_EQ(presenter.box()->text(), QStringLiteral("Range check error"));
    EXPECT_EQ(presenter.box()->icon(), QMessageBox::Critical);
    EXPECT_EQ(presenter.moreCount(), 9);
    EXPECT_TRUE(presenter.box()->informativeText().contains(QStringLiteral("9 more errors")));
    EXPECT_TRUE(presenter.box()->informativeText().contains(QStringLiteral("error number 9")));
}

TEST_F(ErrorPresentation, afterTheUserClosesTheBoxTheNextErrorOpensAFreshOne)
{
    presenter.show(QStringLiteral("first"));
    presenter.show(QStringLiteral("second"));
    EXPECT_TRUE(presenter.box()->informativeText().contains(QStringLiteral("1 more error: second")));
    presenter.box()->button(QMessageBox::Ok)->click();
    pumpEvents();
    EXPECT_FALSE(presenter.isShowing());
    EXPECT_EQ(visibleMessageBoxes(), 0);

    // Closing the box ended the count: this message becomes the main text instead of adding to the
    // earlier two.
    presenter.show(QStringLiteral("third"));
    ASSERT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.box()->text(), QStringLiteral("third"));
    EXPECT_TRUE(presenter.box()->informativeText().isEmpty());
    EXPECT_EQ(presenter.moreCount(), 0);
    EXPECT_EQ(visibleMessageBoxes(), 1);
}

TEST_F(ErrorPresentation, showingAnErrorDoesNotHoldUpTheCallerOrTheTimers)
{
    // A modal box would run its own loop inside show() and only return once closed.
    int ticks = 0;
    QTimer timer;
    // Fires only while events are processed, so a tick before show() returns would mean show() ran
    // a loop of its own.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    presenter.show(FileError("/nowhere/report.txt", "No such file or directory"));
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(ticks, 0) << "show() returned before any event ran";
    // Waits about a second at most, 200 times 5 ms, but stops at the third tick, so a slow machine
    // gets time and a fast one loses none.
    for (int wait = 0; wait < 200 && ticks < 3; ++wait)
        QTest::qWait(5);
    EXPECT_GE(ticks, 3) << "the window's timer keeps running behind the box";
    EXPECT_TRUE(presenter.box()->text().contains(QStringLiteral("/nowhere/report.txt")));
    EXPECT_FALSE(presenter.box()->isModal());
}

TEST_F(ErrorPresentation, theBoxBelongsToTheWindow)
{
    presenter.show(QStringLiteral("Range check error"));
    ASSERT_NE(presenter.box(), nullptr);
    // Qt deletes child widgets with their parent, so the box cannot outlive the window.
    EXPECT_EQ(presenter.box()->parentWidget(), &window);
}

TEST(Guarded, aBodyThatFinishesShowsNothing)
{
    ErrorPresenter presenter(nullptr);
    int ran = 0;
    EXPECT_TRUE(guarded(presenter, [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(presenter.isShowing());
}

TEST(Guarded, everyKindOfExceptionStopsAtTheBoundary)
{
    // Captureless lambdas convert to plain function pointers, so each row can hold its own
    // throwing body. The int 42 has no what() to show, so a fixed text is expected for it.
    const struct {
        const char* name;
        void (*body)();
        const char* shown;
    } rows[] = {
        {"runTimeError", [] { throw ConversionError("12G4"); }, "\"12G4\" is an invalid integer"},
        {"standardException", [] { throw std::out_of_range("index 21"); }, "index 21"},
        {"somethingThatIsNoException", [] { throw 42; }, "Unknown error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new presenter for each row, as firstMessage() would otherwise keep the text of the
        // first row's error.
        ErrorPresenter presenter(nullptr);
        EXPECT_FALSE(guarded(presenter, row.body));
        ASSERT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.firstMessage(), QString::fromUtf8(row.shown));
    }
}

} // namespace

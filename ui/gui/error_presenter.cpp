/*
 * Keeps one message box and reuses it: show() passes an error to open() when no box is visible and
 * to addToOpenBox() when one is, and closing the box runs closed(), which resets the count.
 */
#include "ui/gui/error_presenter.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>
#include <QtGlobal>

namespace zelk::gui {

ErrorPresenter::ErrorPresenter(QWidget* window) : window_(window) {}

ErrorPresenter::~ErrorPresenter()
{
    // The window, as parent, may have deleted the box already; the QPointer is then null and the
    // delete does nothing.
    delete box_;
}

void ErrorPresenter::show(const std::exception& error) noexcept
{
    try {
        // System messages come in the locale's encoding; on Linux and macOS that is UTF-8.
        show(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        // Logs instead, since an exception leaving a noexcept function would end the program.
        qWarning("zelk: an error could not be shown: %s", error.what());
    }
}

void ErrorPresenter::show(const QString& message) noexcept
{
    try {
        if (isShowing())
            addToOpenBox(message);
        else
            open(message);
    } catch (...) {
        qWarning("zelk: an error could not be shown: %s", qUtf8Printable(message));
    }
}

bool ErrorPresenter::isShowing() const
{
    // A closed box still exists, only hidden, so the pointer alone isn't enough.
    return box_ && box_->isVisible();
}

QMessageBox* ErrorPresenter::box() const
{
    return isShowing() ? box_.data() : nullptr;
}

void ErrorPresenter::open(const QString& message)
{
    if (!box_) {
        const QString title = QGuiApplication::applicationDisplayName();
        box_ = new QMessageBox(QMessageBox::Critical, title.isEmpty() ? QStringLiteral("Error") : title, QString(),
                               QMessageBox::Ok, window_);
        // Not modal: the window's timer and handlers keep running while the user reads the box.
        box_->setWindowModality(Qt::NonModal);
        // Connected once per box, as reopening reuses it.
        connect(box_, &QMessageBox::finished, this, &ErrorPresenter::closed);
    }
    firstMessage_ = message;
    moreCount_ = 0;
    box_->setText(message);
    box_->setInformativeText(QString());
    box_->show();
    box_->raise();
    box_->activateWindow();
}

void ErrorPresenter::addToOpenBox(const QString& message)
{
    ++moreCount_;
    // The message goes in last so that a %1 inside it isn't taken for a placeholder. Three errors
    // in a row read "(and 2 more errors; the last: ...)".
    box_->setInformativeText(moreCount_ == 1
                                 ? QStringLiteral("(and 1 more error: %1)").arg(message)
                                 : QStringLiteral("(and %1 more errors; the last: %2)").arg(moreCount_).arg(message));
}

void ErrorPresenter::closed()
{
    firstMessage_.clear();
    moreCount_ = 0;
}

} // namespace zelk::gui

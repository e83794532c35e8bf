#pragma once
// The one place where either program shows an error to the user: a standard error box with the
// message and an OK button. The box does not block its caller (the polling goes on behind it),
// and errors never pile up into a stack of boxes: while a box is open, further errors are
// counted into its text ("... and 3 more errors; the last: ...") and the first message stays
// readable at the top.

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>

class QMessageBox;
class QWidget;

namespace zelk::gui {

class ErrorPresenter : public QObject {
    Q_OBJECT
public:
    // The box belongs to window (it stays above it and closes with it); window may be null.
    // The presenter itself is a plain member of whoever shows the errors, not window's child.
    explicit ErrorPresenter(QWidget* window);
    ~ErrorPresenter() override;

    // Shows the exception's message; never throws.
    void show(const std::exception& error) noexcept;
    // Shows message; never throws.
    void show(const QString& message) noexcept;

    // Whether a box is open now.
    bool isShowing() const;
    // The message the open box leads with (empty when none is open).
    QString firstMessage() const { return firstMessage_; }
    // Errors that arrived while the open box was showing and went into its text.
    int moreCount() const { return moreCount_; }
    // The open box, for the window's tests; null when none is open.
    QMessageBox* box() const;

private:
    void open(const QString& message);
    void addToOpenBox(const QString& message);
    // Forgets the shown errors once the user has closed the box.
    void closed();

    QPointer<QWidget> window_;
    QPointer<QMessageBox> box_;
    QString firstMessage_;
    int moreCount_ = 0;
};

} // namespace zelk::gui

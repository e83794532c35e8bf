#pragma once
// The boundary every event handler runs inside: an exception that ends the handler's body is
// handed to the window's error presentation and goes no further, so none ever unwinds through
// one of Qt's frames. The caller then carries on as if the handler had returned.

#include "platform/errors.h"
#include "ui/gui/error_presenter.h"

#include <QString>

#include <exception>
#include <utility>

namespace zelk::gui {

// Runs body(); returns true if it finished, false if it ended with an error, which has then been
// shown through presenter.
template <typename Body>
bool guarded(ErrorPresenter& presenter, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const RunTimeError& error) {
        presenter.show(error);
    } catch (const std::exception& error) {
        presenter.show(error);
    } catch (...) {
        presenter.show(QStringLiteral("Unknown error"));
    }
    return false;
}

} // namespace zelk::gui

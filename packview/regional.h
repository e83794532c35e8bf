#pragma once
// The user's regional settings as the monitor's texts use them: the decimal separator of its
// numbers and the date and time on the report's first line.

#include "packview/number_forms.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace zelk::packview {

// The number format of locale: its decimal separator.
NumberFormat regionalNumberFormat(const QLocale& locale);

// The locale's long time format without its time-zone field ("h:mm:ss AP t" becomes
// "h:mm:ss AP"). A technician's report carries the wall-clock time of the bench, as the regional
// time settings of desktop systems write it; a zone name would only add noise such as "UTC".
QString longTimeFormatWithoutZone(const QLocale& locale);

// moment as the report writes it: the locale's short date, a blank, its long time (without zone).
QString regionalDateTime(const QLocale& locale, const QDateTime& moment);

} // namespace zelk::packview

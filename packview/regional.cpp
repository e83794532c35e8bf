#include "packview/regional.h"

namespace zelk::packview {

NumberFormat regionalNumberFormat(const QLocale& locale)
{
    return NumberFormat {locale.decimalPoint().toStdString()};
}

QString longTimeFormatWithoutZone(const QLocale& locale)
{
    // Drops every run of the zone letter 't' that is not inside quoted literal text.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString kept;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (quoted || c != u't')
            kept += c;
    }
    return kept.trimmed();
}

QString regionalDateTime(const QLocale& locale, const QDateTime& moment)
{
    return locale.toString(moment.date(), QLocale::ShortFormat) + u' '
           + locale.toString(moment.time(), longTimeFormatWithoutZone(locale));
}

} // namespace zelk::packview

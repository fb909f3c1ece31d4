#include "profiles/proxysetting.h"

#include <QByteArray>

namespace {

const QString scheme = QStringLiteral("http://");

// Everything but unreserved characters encoded, so that ":" and "@" in either never split the value.
QString encoded(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString decoded(const QString& text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

} // namespace

ProxySetting ProxySetting::fromProfileValue(const QString& value)
{
    ProxySetting setting;
    if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0 ||
        !value.startsWith(scheme, Qt::CaseInsensitive)) {
        // A value of another form is shown whole, so that saving does not lose it silently.
        if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
            setting.address = value;
        return setting;
    }
    QString rest = value.mid(scheme.size());
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    // The last "@", as the tunnel reads it.
    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userinfo = rest.left(at);
        const int colon = userinfo.indexOf(QLatin1Char(':'));
        setting.user = decoded(colon >= 0 ? userinfo.left(colon) : userinfo);
        setting.password = colon >= 0 ? decoded(userinfo.mid(colon + 1)) : QString();
        rest = rest.mid(at + 1);
    }
    setting.address = rest;
    return setting;
}

QString ProxySetting::toProfileValue() const
{
    QString hostPort = address.trimmed();
    if (hostPort.startsWith(scheme, Qt::CaseInsensitive))
        hostPort = hostPort.mid(scheme.size());
    if (hostPort.isEmpty())
        return QString();
    // Another scheme is left as typed: the tunnel names what is wrong with it.
    if (hostPort.contains(QLatin1String("://")))
        return hostPort;
    QString value = scheme;
    if (!user.isEmpty() || !password.isEmpty())
        value += encoded(user) + QLatin1Char(':') + encoded(password) + QLatin1Char('@');
    return value + hostPort;
}

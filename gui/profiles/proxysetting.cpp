#include "profiles/proxysetting.h"

#include "proxy_address.h"

#include <stdexcept>

ProxySetting ProxySetting::fromProfileValue(const QString& value)
{
    ProxySetting setting;
    try {
        // Read by the tunnel's own reader of the value.
        const std::optional<proxy_address> proxy = parse_proxy_address(value.toStdString());
        if (proxy) {
            setting.address = QString::fromStdString(proxy->endpoint());
            setting.user = QString::fromStdString(proxy->user);
            setting.password = QString::fromStdString(proxy->password);
        }
    } catch (const std::invalid_argument&) {
        // A value the tunnel refuses is shown whole, so that saving does not lose it silently.
        setting.address = value;
    }
    return setting;
}

QString ProxySetting::toProfileValue() const
{
    const QString scheme = QStringLiteral("http://");
    QString hostPort = address.trimmed();
    if (hostPort.startsWith(scheme, Qt::CaseInsensitive))
        hostPort = hostPort.mid(scheme.size());
    if (hostPort.isEmpty())
        return QString();
    // Another scheme is left as typed: the tunnel names what is wrong with it.
    if (hostPort.contains(QLatin1String("://")))
        return hostPort;
    return QString::fromStdString(proxy_value(hostPort.toStdString(), user.toStdString(), password.toStdString()));
}

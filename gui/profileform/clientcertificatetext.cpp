// The texts of the "Сертификат:" row, shared by the form and the window's expiry notice.
#include "profileform/clientcertificatetext.h"

#include "certificates/certificatesummary.h"

namespace {

QString validToText(const CertificateSummary& cert)
{
    return cert.validTo.toLocalTime().date().toString(QStringLiteral("dd.MM.yyyy"));
}

} // namespace

QString clientCertificateChoiceText(const QString& value, const CertificateSummary& cert)
{
    if (cert.ambiguous)
        return QStringLiteral("«%1»: подходит несколько сертификатов — выберите один").arg(value);
    // Without a value the tunnel takes the store's only certificate with a key, or the one the
    // server's request narrows several down to.
    if (!cert.found && value.isEmpty())
        return QStringLiteral("выбирается автоматически");
    if (!cert.found)
        return QStringLiteral("«%1»: в хранилище нет такого сертификата с ключом").arg(value);
    return cert.automatic ? cert.subject + QStringLiteral(" (выбран автоматически)") : cert.subject;
}

QString clientCertificateValidityText(const CertificateSummary& cert, bool* warning)
{
    *warning = cert.expiresWithinDays(expiryWarningDays);
    if (!cert.found)
        return QString();
    if (!*warning)
        return QStringLiteral("действителен до ") + validToText(cert);
    if (cert.validTo <= QDateTime::currentDateTimeUtc())
        return QStringLiteral("Срок действия сертификата «%1» истёк %2").arg(cert.subject, validToText(cert));
    return QStringLiteral("Срок действия сертификата «%1» истекает %2").arg(cert.subject, validToText(cert));
}

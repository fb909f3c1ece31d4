#pragma once

#include <QString>

struct CertificateSummary;

// Days before its end from which a client certificate is announced on the form and in the tray.
constexpr int expiryWarningDays = 30;

// The "Сертификат:" row's first line for a profile's "client-cert" value.
QString clientCertificateChoiceText(const QString& value, const CertificateSummary& cert);
// The row's second line: the end of validity, or the warning (set) when it is near or past.
QString clientCertificateValidityText(const CertificateSummary& cert, bool* warning);

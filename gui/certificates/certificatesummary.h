#ifndef VELTRAK_GUI_CERTIFICATESUMMARY_H
#define VELTRAK_GUI_CERTIFICATESUMMARY_H

#include <QDateTime>
#include <QString>

// What the profile form shows about a profile's client certificate, read from the user's store
// the way the tunnel reads it.
struct CertificateSummary
{
    bool found = false;     // exactly one certificate with its key answers the value
    bool ambiguous = false; // several do: the tunnel will refuse to start
    bool automatic = false; // no value: the store's only certificate with a key, which the tunnel takes
    QString subject;        // common name (else the whole subject)
    QString subjectLine;    // the whole subject, RFC 2253
    QString issuer;         // the issuer's common name
    QString thumbprint;     // SHA-1, 40 lower-case hex digits
    QDateTime validTo;      // UTC; invalid when nothing was found

    // True when found and valid to no later than `days` days from now (expired ones too).
    bool expiresWithinDays(int days) const;
};

// `clientCertValue` is the profile's client-cert: a SHA-1 thumbprint or a part of the subject.
CertificateSummary describeClientCert(const QString& clientCertValue);

#endif

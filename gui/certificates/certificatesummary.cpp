/*
 * Turns a profile's client-cert value into the details shown for it. describeClientCert reads the
 * MY store, gathers matching certificates as pointers, removes duplicates with distinct, and fills
 * a summary only if exactly one remains. The listing and the match vector own the descriptions, so
 * they must outlive those pointers; summaryOf copies what is kept.
 */
#include "certificatesummary.h"

#include "cert_description.h"

namespace vp = veltrak::platform;

namespace {

// Sets found but leaves automatic and ambiguous at false; describeClientCert adjusts them where
// needed.
CertificateSummary summaryOf(const vp::cert_description& cert)
{
    CertificateSummary summary;
    summary.found = true;
    summary.subject = QString::fromStdString(cert.subject_name);
    summary.subjectLine = QString::fromStdString(cert.subject);
    summary.issuer = QString::fromStdString(cert.issuer_name);
    summary.thumbprint = QString::fromStdString(cert.thumbprint);
    summary.validTo = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(cert.not_after), Qt::UTC);
    return summary;
}

// The tunnel's store holds a certificate once however many files bring it (a PEM and a PFX of the
// same certificate): so it is counted once here too.
template <typename Certificates>
Certificates distinct(const Certificates& certificates)
{
    Certificates once;
    for (const auto& cert : certificates) {
        bool seen = false;
        // Keeps the first entry for each thumbprint in the original order. A PEM and a PFX of one
        // certificate thus count as 1, not as an ambiguous 2.
        for (const auto& earlier : once)
            seen = seen || earlier->thumbprint == cert->thumbprint;
        if (!seen)
            once.push_back(cert);
    }
    return once;
}

} // namespace

bool CertificateSummary::expiresWithinDays(int days) const
{
    // With days = 30, an expiry 10 days ahead or yesterday gives true, and one 31 days ahead gives
    // false.
    return found && validTo.isValid() && validTo <= QDateTime::currentDateTimeUtc().addDays(days);
}

CertificateSummary describeClientCert(const QString& clientCertValue)
{
    const vp::store_listing listing = vp::list_store("MY");
    const QString value = clientCertValue.trimmed();
    // With no value, only certificates with a key compete. If none or several remain, the summary
    // is returned with found and ambiguous both false.
    if (value.isEmpty()) {
        std::vector<const vp::cert_description*> withKey;
        for (const auto& cert : listing.certificates)
            if (cert.has_key)
                withKey.push_back(&cert);
        withKey = distinct(withKey);
        CertificateSummary summary;
        if (withKey.size() == 1) {
            summary = summaryOf(*withKey.front());
            summary.automatic = true;
        }
        return summary;
    }
    const std::vector<vp::cert_description> found = vp::certificates_named(listing, value.toStdString());
    std::vector<const vp::cert_description*> named;
    for (const auto& cert : found)
        named.push_back(&cert);
    named = distinct(named);
    if (named.size() == 1)
        return summaryOf(*named.front());
    CertificateSummary summary;
    // Two or more different certificates set ambiguous; no match leaves the summary at its
    // defaults.
    summary.ambiguous = named.size() > 1;
    return summary;
}

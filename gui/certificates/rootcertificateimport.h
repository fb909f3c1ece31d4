#ifndef VELTRAK_GUI_ROOTCERTIFICATEIMPORT_H
#define VELTRAK_GUI_ROOTCERTIFICATEIMPORT_H

#include <QString>

class QWidget;

// Trusting a bank's root certificate from a file (PEM, DER or PKCS#7), as `veltrak-certs add-root`
// does: the user sees each certificate's subject and SHA-256 fingerprint and confirms.
class RootCertificateImport
{
public:
    // Asks for the file, then for the confirmation. True when certificates were added.
    static bool run(QWidget* parent);
    // The same for a file already chosen.
    static bool importFile(QWidget* parent, const QString& path);
};

#endif

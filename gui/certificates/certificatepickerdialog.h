#ifndef VELTRAK_GUI_CERTIFICATEPICKERDIALOG_H
#define VELTRAK_GUI_CERTIFICATEPICKERDIALOG_H

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QPushButton;
class QTreeWidget;

// The certificates of the user's store (MY) to choose the profile's client certificate from:
// client certificates with their key first, expired ones greyed; then those on plugged-in tokens,
// marked as such. New ones come in through the same import as `veltrak-certs import`.
class CertificatePickerDialog : public QDialog
{
    Q_OBJECT

public:
    // `pkcs11Module`: the module that reaches the tokens; empty: p11-kit's proxy.
    explicit CertificatePickerDialog(QWidget* parent = nullptr, const QString& current = QString(),
                                     const QString& pkcs11Module = QString());

    // The chosen certificate's client-cert value (SHA-1 thumbprint, or the pkcs11: URI of a key on a
    // token), an empty string for "Автоматически" (no client-cert: the tunnel chooses), or a null
    // string on cancel.
    static QString choose(QWidget* parent, const QString& current, const QString& pkcs11Module = QString());

    // The client-cert value of the selected row (thumbprint or pkcs11: URI); empty when none.
    QString selectedThumbprint() const;
    // Imports a certificate file with its key into MY, asking for its password when it has one and
    // whether to trust the CA certificates it brings. True when the certificate was added; it is
    // then selected.
    bool importFile(const QString& path);

    // The user chose "Автоматически".
    bool automaticChosen() const { return automatic; }

private slots:
    void onImportClicked();
    void onAddRootClicked();
    void onRemoveClicked();
    void onAutomaticClicked();
    void onChooseClicked();
    void updateButtons();

private:
    void reload(const QString& select);

    QString tokenModule;
    QTreeWidget* list;
    QLabel* emptyNote;
    QPushButton* importButton;
    QPushButton* addRootButton;
    QPushButton* removeButton;
    QPushButton* automaticButton;
    QDialogButtonBox* buttons;
    bool automatic = false;
};

#endif

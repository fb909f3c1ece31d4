/*
 * Lets the user pick, import or remove client certificates and turns the choice into a client-cert
 * value. reload rebuilds the rows from the MY store and from tokens, and keeps each row's value, a
 * thumbprint or a pkcs11: URI, as user data in the thumbprint column. The button handlers work on
 * that value through selectedThumbprint, never on the displayed text. Import and removal change
 * the store first and then call reload, so the list follows what the store holds. choose wraps the
 * whole dialog and reports three outcomes by null, empty and filled strings.
 */
#include "certificatepickerdialog.h"

#include "cert_store_edit.h"
#include "pkcs11/token_listing.h"
#include "rootcertificateimport.h"

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>

namespace vp = veltrak::platform;

namespace {

// The order must match the header labels set in the constructor, since these values index the
// columns.
enum Column { SubjectColumn, IssuerColumn, ValidToColumn, ThumbprintColumn };

// Usable client certificates first, then expired ones, then those that cannot be a client's.
int rank(const vp::cert_description& cert)
{
    // Usability is tested before expiry, so a certificate that is both unusable and expired ranks
    // 2, not 1.
    if (!cert.client_usable)
        return 2;
    return cert.expired ? 1 : 0;
}

QString validToText(std::time_t when)
{
    // The date shown is the user's local one: an expiry at 22:30 UTC on the 31st reads as the 1st
    // of the next month at UTC+3.
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(when), Qt::UTC)
        .toLocalTime()
        .toString(QStringLiteral("dd.MM.yyyy"));
}

// The password's bytes are wiped once the file has been read with them.
vp::parsed_file readWithPassword(const QString& path, QString& password)
{
    QByteArray bytes = password.toUtf8();
    vp::parsed_file file = vp::read_cert_file(QFile::encodeName(path).toStdString(), bytes.constData());
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    password.fill(QChar(u'\0'));
    password.clear();
    return file;
}

// Trusting a CA is a decision of its own, never a side effect of importing a key.
void offerAuthorities(QWidget* parent, const QString& title, const vp::parsed_file& file)
{
    // These are bare pointers that are not freed here; they are used only while the caller's file
    // object is alive.
    const std::vector<X509*> authorities = vp::chain_authorities(file);
    if (authorities.empty())
        return;
    QString text = QStringLiteral("Вместе с сертификатом в файле есть сертификаты удостоверяющих центров:\n");
    for (X509* cert : authorities) {
        const vp::cert_description d = vp::describe_certificate(cert, nullptr, 0);
        text += QStringLiteral("\n%1\nSHA-256: %2\n")
                    .arg(QString::fromStdString(d.subject), QString::fromStdString(d.sha256));
    }
    text += QStringLiteral("\nДоверять им как корневым?");
    // No is the default button, so pressing Enter or closing the box adds nothing to the trusted
    // roots.
    if (QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    // A failure is reported and goes no further: by this point the client certificate is already
    // in the store, and importFile still has to reload the list.
    try {
        vp::add_root_certificates(authorities);
    } catch (const vp::store_error& e) {
        QMessageBox::warning(
            parent, title,
            QStringLiteral("Корневые сертификаты не добавлены: %1").arg(QString::fromStdString(e.what())));
    }
}

// The store's description of a certificate by thumbprint; found false when it is not in MY.
vp::cert_description describeInStore(const QString& thumbprint, bool* found)
{
    *found = false;
    // The store is read afresh on each call, so the answer reflects imports and removals made
    // while the dialog is open. The comparison is exact, which suits thumbprints that came from
    // the store's own descriptions.
    const std::string wanted = thumbprint.toStdString();
    for (const vp::cert_description& cert : vp::list_store("MY").certificates) {
        if (cert.thumbprint == wanted) {
            *found = true;
            return cert;
        }
    }
    return {};
}

} // namespace

// Builds the widgets, connects them and fills the list, with the row matching `current` selected
// if there is one. tokenModule has to be set before reload runs, because reload passes it to the
// token listing.
CertificatePickerDialog::CertificatePickerDialog(QWidget* parent, const QString& current, const QString& pkcs11Module)
    : QDialog(parent), tokenModule(pkcs11Module), list(new QTreeWidget(this)), emptyNote(new QLabel(this)),
      importButton(new QPushButton(QStringLiteral("Импорт…"), this)),
      addRootButton(new QPushButton(QStringLiteral("Добавить корневой…"), this)),
      removeButton(new QPushButton(QStringLiteral("Удалить"), this)),
      automaticButton(new QPushButton(QStringLiteral("Автоматически"), this)),
      buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(QStringLiteral("Выбор сертификата"));
    list->setObjectName(QStringLiteral("certificateList"));
    list->setRootIsDecorated(false);
    list->setAllColumnsShowFocus(true);
    list->setHeaderLabels({QStringLiteral("Кому выдан"), QStringLiteral("Кем выдан"), QStringLiteral("Действителен до"),
                           QStringLiteral("Отпечаток")});
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    importButton->setObjectName(QStringLiteral("importButton"));
    addRootButton->setObjectName(QStringLiteral("addRootButton"));
    addRootButton->setToolTip(QStringLiteral("Доверять корневому сертификату банка из файла (PEM, DER, PKCS#7)"));
    removeButton->setObjectName(QStringLiteral("removeButton"));
    removeButton->setToolTip(QStringLiteral("Удалить выбранный сертификат из хранилища"));
    automaticButton->setObjectName(QStringLiteral("automaticButton"));
    automaticButton->setToolTip(QStringLiteral("Не указывать сертификат: туннель выберет его сам"));
    emptyNote->setObjectName(QStringLiteral("emptyNote"));
    emptyNote->setWordWrap(true);
    emptyNote->setText(QStringLiteral("В хранилище нет сертификатов. Добавьте сертификат с ключом кнопкой «Импорт…»."));
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Выбрать"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(importButton);
    bottom->addWidget(addRootButton);
    bottom->addWidget(removeButton);
    bottom->addWidget(automaticButton);
    bottom->addStretch();
    bottom->addWidget(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(emptyNote);
    layout->addWidget(list);
    layout->addLayout(bottom);
    resize(900, 360);

    connect(importButton, &QPushButton::clicked, this, &CertificatePickerDialog::onImportClicked);
    connect(addRootButton, &QPushButton::clicked, this, &CertificatePickerDialog::onAddRootClicked);
    connect(removeButton, &QPushButton::clicked, this, &CertificatePickerDialog::onRemoveClicked);
    connect(automaticButton, &QPushButton::clicked, this, &CertificatePickerDialog::onAutomaticClicked);
    // Ok leads to onChooseClicked and not straight to accept, so that the question about an
    // expired certificate comes before the dialog closes.
    connect(buttons, &QDialogButtonBox::accepted, this, &CertificatePickerDialog::onChooseClicked);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CertificatePickerDialog::updateButtons);
    // A double click can be reported for a row that is disabled; without the flag test it would
    // act on whichever other row is selected.
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item && (item->flags() & Qt::ItemIsEnabled))
            onChooseClicked();
    });

    // This comes last because it uses the list, the note and the buttons, and its selection change
    // should reach updateButtons.
    reload(current);
}

QString CertificatePickerDialog::choose(QWidget* parent, const QString& current, const QString& pkcs11Module)
{
    // The dialog lives on the stack and exec blocks, so its result is read before it is destroyed.
    CertificatePickerDialog dialog(parent, current, pkcs11Module);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    // An empty but non-null string is what separates "Автоматически" from a cancel. Callers have
    // to test isNull, since isEmpty is true for both.
    if (dialog.automaticChosen())
        return QStringLiteral("");
    if (dialog.selectedThumbprint().isEmpty())
        return QString();
    return dialog.selectedThumbprint();
}

QString CertificatePickerDialog::selectedThumbprint() const
{
    // The value is taken from the user data because the visible text of a token row is a phrase
    // naming the token, not its URI.
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->data(ThumbprintColumn, Qt::UserRole).toString();
}

// Rebuilds the list and selects the row that `select` names: a thumbprint or other value that
// names_certificate accepts, or a token key's URI. The first matching row wins, and store rows are
// tried before token rows.
void CertificatePickerDialog::reload(const QString& select)
{
    list->clear();
    vp::store_listing listing = vp::list_store("MY");
    // Sorts by rank and then by name, and stable sorting keeps the store's order for equal names.
    // The order also matters below: the duplicate check keeps the first copy of a thumbprint, and
    // the selection takes the first match, so a current certificate is preferred to an expired
    // one.
    std::stable_sort(listing.certificates.begin(), listing.certificates.end(),
                     [](const vp::cert_description& a, const vp::cert_description& b) {
                         if (rank(a) != rank(b))
                             return rank(a) < rank(b);
                         return a.subject_name < b.subject_name;
                     });
    // Trimmed so that stray spaces around a configured value do not prevent a match.
    const std::string wanted = select.trimmed().toStdString();
    QTreeWidgetItem* toSelect = nullptr;
    const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
    std::set<std::string> listed;
    for (const auto& cert : listing.certificates) {
        // One row per certificate, as the tunnel's store holds it, however many files bring it;
        // the usable copy sorts first.
        if (!listed.insert(cert.thumbprint).second)
            continue;
        auto* item = new QTreeWidgetItem(list);
        item->setText(SubjectColumn, QString::fromStdString(cert.subject_name));
        item->setText(IssuerColumn, QString::fromStdString(cert.issuer_name));
        item->setText(ValidToColumn, validToText(cert.not_after));
        item->setText(ThumbprintColumn, QString::fromStdString(cert.thumbprint));
        // This value is what selectedThumbprint returns, so it must stay the full thumbprint even
        // if the displayed text changes.
        item->setData(ThumbprintColumn, Qt::UserRole, QString::fromStdString(cert.thumbprint));
        item->setToolTip(SubjectColumn, QString::fromStdString(cert.subject));
        if (!cert.client_usable) {
            // Clearing both flags keeps the row visible with its reason in the tooltip but out of
            // any selection. As the handlers work on the selection, such a row can be neither
            // chosen nor removed here.
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
            item->setToolTip(SubjectColumn, cert.has_key ? QStringLiteral("Не подходит для входа клиента")
                                                         : QStringLiteral("Нет закрытого ключа"));
        } else if (cert.expired) {
            // An expired certificate is only greyed and stays selectable; onChooseClicked asks
            // before accepting it.
            for (int column = 0; column < list->columnCount(); ++column)
                item->setForeground(column, grey);
            item->setToolTip(SubjectColumn, QStringLiteral("Срок действия истёк"));
        }
        // The empty test keeps a call with no wanted value from asking names_certificate to match
        // an empty string. Unusable certificates are skipped because their rows cannot be
        // selected.
        if (!toSelect && cert.client_usable && !wanted.empty() &&
            vp::names_certificate(wanted, cert.thumbprint, cert.subject))
            toSelect = item;
    }
    // Certificates on tokens: their key stays there; the row's value is the key's URI.
    std::vector<veltrak::pkcs11::token_certificate> onTokens;
    std::string problem;
    veltrak::pkcs11::list_token_certificates(QFile::encodeName(tokenModule).toStdString(), onTokens, problem);
    for (const auto& onToken : onTokens) {
        // d2i_X509 advances the pointer it is given, so it gets this local copy and not the data's
        // own pointer.
        const auto* der = reinterpret_cast<const unsigned char*>(onToken.der.data());
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(onToken.der.size()));
        // One token certificate that does not parse is left out, and the rest are still listed.
        if (!x509)
            continue;
        const vp::cert_description cert = vp::describe_certificate(x509, nullptr, 0);
        // d2i_X509 allocated this object, so it is freed here; the rows below need only the
        // description.
        X509_free(x509);
        const QString token = QString::fromStdString(onToken.token);
        const QString uri = QString::fromStdString(onToken.uri);
        auto* item = new QTreeWidgetItem(list);
        item->setText(SubjectColumn, QStringLiteral("%1 [токен]").arg(QString::fromStdString(cert.subject_name)));
        item->setText(IssuerColumn, QString::fromStdString(cert.issuer_name));
        item->setText(ValidToColumn, validToText(cert.not_after));
        item->setText(ThumbprintColumn, QStringLiteral("на токене «%1»").arg(token));
        // The URI takes the place of a thumbprint, and updateButtons tells the two apart by the
        // "pkcs11:" prefix.
        item->setData(ThumbprintColumn, Qt::UserRole, uri);
        item->setToolTip(
            SubjectColumn,
            QStringLiteral("%1\nКлюч на токене «%2»: %3").arg(QString::fromStdString(cert.subject), token, uri));
        if (cert.expired) {
            for (int column = 0; column < list->columnCount(); ++column)
                item->setForeground(column, grey);
        }
        // URIs are compared whole. A store row that already matched keeps the selection.
        if (!toSelect && select.trimmed() == uri)
            toSelect = item;
    }
    if (toSelect)
        list->setCurrentItem(toSelect);
    // The note appears only when both sources came back empty. Store certificates that cannot be
    // used count as present, so a list of disabled rows does not claim that the store is empty.
    emptyNote->setVisible(listed.empty() && onTokens.empty());
    // Called directly because a rebuild that selects nothing may not signal a selection change,
    // and the buttons still have to match the list.
    updateButtons();
}

void CertificatePickerDialog::updateButtons()
{
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!selectedThumbprint().isEmpty());
    // A certificate on a token is removed with the token's own tools, not from the store.
    const QString selected = selectedThumbprint();
    // remove_certificate is given thumbprints of stored certificates, so the button is off for a
    // URI as well as for no selection.
    removeButton->setEnabled(!selected.isEmpty() && !selected.startsWith(QLatin1String("pkcs11:")));
}

void CertificatePickerDialog::onChooseClicked()
{
    const QString thumbprint = selectedThumbprint();
    if (thumbprint.isEmpty())
        return;
    bool found = false;
    // Expiry is looked up again because the row keeps only its value. For a value that is not a
    // thumbprint in MY, found stays false and no question is asked.
    const vp::cert_description cert = describeInStore(thumbprint, &found);
    if (found && cert.expired) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Выбор сертификата"),
            QStringLiteral("Срок действия сертификата «%1» истёк %2: сервер его не примет. Всё равно выбрать?")
                .arg(QString::fromStdString(cert.subject_name), validToText(cert.not_after)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Returning without accept leaves the dialog open with the same row selected, so another
        // certificate can be picked.
        if (answer != QMessageBox::Yes)
            return;
    }
    // Set before accept, because choose checks this flag first and would otherwise ignore the
    // selected row.
    automatic = false;
    accept();
}

void CertificatePickerDialog::onAutomaticClicked()
{
    // The flag overrides the selection: a row may still be selected, yet choose returns the empty
    // string.
    automatic = true;
    accept();
}

void CertificatePickerDialog::onAddRootClicked()
{
    // No reload is needed, as the list shows MY and the tokens, not the trusted roots. The result
    // is ignored because run does its own reporting.
    RootCertificateImport::run(this);
}

void CertificatePickerDialog::onRemoveClicked()
{
    const QString thumbprint = selectedThumbprint();
    if (thumbprint.isEmpty())
        return;
    // Read before the removal, while the selected row still exists; the empty check above
    // guarantees that there is one.
    const QString subject = list->selectedItems().first()->text(SubjectColumn);
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Удаление сертификата"),
        QStringLiteral("Удалить сертификат «%1» (%2) из хранилища вместе с его ключом?").arg(subject, thumbprint),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    try {
        vp::remove_certificate(thumbprint.toStdString());
    } catch (const vp::store_error& e) {
        QMessageBox::warning(this, QStringLiteral("Удаление сертификата"),
                             QStringLiteral("Сертификат не удалён: %1").arg(QString::fromStdString(e.what())));
    }
    // Runs after a failure too, so the list shows the store's real state. The empty argument asks
    // for no row to be selected.
    reload(QString());
}

void CertificatePickerDialog::onImportClicked()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Импорт сертификата"), QDir::homePath(),
                                     QStringLiteral("Сертификаты с ключом (*.pfx *.p12 *.pem);;Все файлы (*)"));
    if (!path.isEmpty())
        importFile(path);
}

// Reads the file, asks for a password if needed, adds the certificate and then offers the CA
// certificates that came with it. False covers a cancel and a failure, but also a certificate that
// was already stored, in which case the list is still reloaded with that one as the wanted row.
bool CertificatePickerDialog::importFile(const QString& path)
{
    const QString title = QStringLiteral("Импорт сертификата");
    // The first read passes no password; needs_password then tells whether one has to be asked
    // for.
    vp::parsed_file file = vp::read_cert_file(QFile::encodeName(path).toStdString(), nullptr);
    // Gives three tries, attempts 0, 1 and 2, with the wrong-password wording from the second on.
    // After a third wrong password the loop ends and the file goes on as it is to
    // add_client_certificate.
    for (int attempt = 0; file.needs_password && attempt < 3; ++attempt) {
        bool ok = false;
        const QString label = attempt == 0
                                  ? QStringLiteral("Пароль файла %1:").arg(QFileInfo(path).fileName())
                                  : QStringLiteral("Неверный пароль. Пароль файла %1:").arg(QFileInfo(path).fileName());
        QInputDialog ask(this);
        ask.setWindowTitle(title);
        ask.setLabelText(label);
        ask.setTextEchoMode(QLineEdit::Password);
        // The window manager cuts a title wider than the dialog: the field makes room for it.
        if (auto* field = ask.findChild<QLineEdit*>())
            field->setMinimumWidth(ask.fontMetrics().horizontalAdvance(title) + 160);
        ok = ask.exec() == QDialog::Accepted;
        QString password = ok ? ask.textValue() : QString();
        // A cancel ends the import before anything has been written to the store.
        if (!ok) {
            password.fill(QChar(u'\0'));
            return false;
        }
        // Each try replaces the whole parsed file, so needs_password is fresh when the loop tests
        // it again.
        file = readWithPassword(path, password);
    }

    std::string thumbprint;
    try {
        // The returned thumbprint is what the later lookup and the final reload use to find the
        // new row.
        thumbprint = vp::add_client_certificate(file);
    } catch (const vp::store_error& e) {
        // A certificate imported before may still come with CA certificates not yet trusted.
        bool inStore = false;
        // The exception alone does not say whether the certificate was already there, so the
        // file's own certificate is looked up in MY. Without an owner, inStore stays false and the
        // error is shown.
        if (file.owner) {
            const vp::cert_description owner = vp::describe_certificate(file.owner.get(), nullptr, 0);
            describeInStore(QString::fromStdString(owner.thumbprint), &inStore);
            thumbprint = owner.thumbprint;
        }
        if (!inStore) {
            QMessageBox::warning(this, title,
                                 QStringLiteral("Сертификат не добавлен: %1").arg(QString::fromStdString(e.what())));
            return false;
        }
        QMessageBox::information(this, title, QStringLiteral("Этот сертификат уже есть в хранилище"));
        offerAuthorities(this, title, file);
        reload(QString::fromStdString(thumbprint));
        // Nothing new was added, hence false, even though the CA certificates may just have been
        // accepted.
        return false;
    }

    // Read back from the store, so the warning rests on the description that the list will show
    // too. An expired certificate stays imported; the user is only told.
    bool found = false;
    const vp::cert_description added = describeInStore(QString::fromStdString(thumbprint), &found);
    if (found && added.expired)
        QMessageBox::warning(this, title,
                             QStringLiteral("Срок действия сертификата «%1» истёк %2: сервер его не примет. "
                                            "Получите новый сертификат в банке.")
                                 .arg(QString::fromStdString(added.subject_name), validToText(added.not_after)));
    // Offered only after the client certificate is in the store, so refusing the CA certificates
    // does not undo the import.
    offerAuthorities(this, title, file);
    reload(QString::fromStdString(thumbprint));
    return true;
}

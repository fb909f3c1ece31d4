/*
 * Drives the certificate picker, the summary of a profile's certificate and the import of root
 * certificates as a user would, against a store built anew for each test in a temporary directory.
 * A dialog blocks its caller, so a test first arms whenModalOpens and then makes the call; the
 * polling timer answers from inside the dialog's own event loop. Answers nest where one dialog
 * follows another. Tests change files in store/MY through the fixture's helpers, then compare what
 * the dialogs say with what the code left in store/MY and store/ROOT.
 */
#include "certificates/certificatepickerdialog.h"
#include "certificates/certificatesummary.h"
#include "certificates/rootcertificateimport.h"

#include "client_cert_files.h"
#include "softhsm_token.h"
#include "test_certs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using veltrak::test::generated_client_cert_files;
using veltrak::test::generated_test_certs;

namespace {

// Calls `answer` with the next modal window the code under test opens.
void whenModalOpens(std::function<void(QWidget*)> answer)
{
    // The caller of a dialog's exec() is stuck until the dialog ends, but its nested event loop
    // still runs timers, so a poll every 10 ms finds the window. This must be armed before the
    // call that opens the dialog.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before answering: the answer may run an event loop of its own, and a timer
            // still ticking there would answer the same window twice. deleteLater keeps the timer
            // alive while its own slot is running.
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

// GoogleTest makes a new fixture object for each test, so each starts from a fresh directory with
// the same three certificates, and QTemporaryDir removes it afterwards. A test may therefore
// delete or add store files freely.
class CertificatePicker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The environment belongs to the whole process, so each test overwrites what the one
        // before it set. HOME moves along with the store, which keeps lookups under the home
        // directory inside the temporary one as well.
        qputenv("VELTRAK_CERT_STORE", QFile::encodeName(dir.filePath(QStringLiteral("store"))));
        qputenv("HOME", QFile::encodeName(dir.path()));
        QDir().mkpath(my());
        const auto& certs = generated_test_certs();
        put(certs.client_foreign_pem, QStringLiteral("foreign.pem"));
        put(certs.client_gost_pem, QStringLiteral("test.pem"));
        // An expired certificate with its key that is no client's: listed last, greyed.
        QFile expired(my() + QStringLiteral("/expired.pem"));
        ASSERT_TRUE(expired.open(QIODevice::WriteOnly));
        // Certificate and key go into one file, one after the other, so the store holds an expired
        // entry with its key and not a bare certificate.
        expired.write(readAll(certs.file("server-expired.crt")) + readAll(certs.file("server-expired.key")));
        // Closing writes out what QFile still buffers, so the file is complete before its mode is
        // set and a test reads the store.
        expired.close();
        ::chmod(QFile::encodeName(expired.fileName()).constData(), 0600);
    }

    QString my() const { return dir.filePath(QStringLiteral("store/MY")); }
    static QByteArray readAll(const std::string& path)
    {
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    // Copies a certificate file into the store under a given name, with mode 0600. QFile::copy
    // does not overwrite, so a test that reuses a name must remove the old file first. The return
    // type has to be void, as ASSERT_TRUE leaves the function with a plain return.
    void put(const std::string& from, const QString& name) const
    {
        ASSERT_TRUE(QFile::copy(QString::fromStdString(from), my() + QLatin1Char('/') + name));
        ::chmod(QFile::encodeName(my() + QLatin1Char('/') + name).constData(), 0600);
    }
    // Gives the first column of the top-level rows in display order, so comparing the result with
    // a list checks the sorting too.
    static QStringList subjects(const QTreeWidget* list)
    {
        QStringList names;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            names << list->topLevelItem(i)->text(0);
        return names;
    }

    QTemporaryDir dir;
};

TEST_F(CertificatePicker, ListsClientCertificatesFirstAndGreysTheUnusable)
{
    CertificatePickerDialog dialog(nullptr, QStringLiteral("Foreign"));
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("certificateList"));
    ASSERT_TRUE(list);
    // The two client certificates come first, by name, and the expired server certificate closes
    // the list, which is why row 2 is the disabled one below.
    EXPECT_EQ((QStringList{QStringLiteral("Veltrak Foreign Client"), QStringLiteral("Veltrak Test Client"),
                           QStringLiteral("localhost")}),
              subjects(list));
    EXPECT_EQ(QStringLiteral("Veltrak Foreign GOST CA"), list->topLevelItem(0)->text(1));
    // Column 3 holds the thumbprint, 40 characters long. The last check of this test compares the
    // same column with what the dialog returns as its selection.
    EXPECT_EQ(40, list->topLevelItem(0)->text(3).size());
    EXPECT_TRUE(list->topLevelItem(0)->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(list->topLevelItem(2)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(list->topLevelItem(2)->text(2).endsWith(QStringLiteral(".2021")) ||
                list->topLevelItem(2)->text(2).endsWith(QStringLiteral(".2020")));
    // The profile's current value is selected.
    EXPECT_EQ(list->topLevelItem(0)->text(3), dialog.selectedThumbprint());
}

TEST_F(CertificatePicker, ChooseReturnsTheThumbprintOrNullOnCancel)
{
    const CertificateSummary test = describeClientCert(QStringLiteral("Test Client"));
    ASSERT_TRUE(test.found);
    whenModalOpens([&](QWidget* modal) {
        auto* list = modal->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
        // Row 1 is Veltrak Test Client, as the list starts with the foreign client. Choosing it
        // must give the thumbprint that the summary found by subject.
        list->setCurrentItem(list->topLevelItem(1));
        modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(test.thumbprint, CertificatePickerDialog::choose(nullptr, QString()));

    whenModalOpens(
        [](QWidget* modal) { modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); });
    // A current value is passed in on purpose: cancelling must give a null string and not hand
    // that value back, so the caller can tell "no change" from a choice.
    EXPECT_TRUE(CertificatePickerDialog::choose(nullptr, test.thumbprint).isNull());
}

TEST_F(CertificatePicker, ImportAsksForThePasswordAndWritesTheStore)
{
    const auto& files = generated_client_cert_files();
    // The certificate in the PFX must be new to the store. With test.pem left in place the import
    // would take the "already there" path that ImportingAPfxAgainStillOffersItsAuthorities covers.
    QFile::remove(my() + QStringLiteral("/test.pem"));
    CertificatePickerDialog dialog;
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("certificateList"));

    // A wrong password, then the right one; then "no" to trusting the CA that came with it.
    whenModalOpens([&](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_TRUE(input);
        EXPECT_EQ(QLineEdit::Password, input->textEchoMode());
        input->setTextValue(QStringLiteral("wrong"));
        input->accept();
        // Each call of whenModalOpens answers one window, so the wait for the next dialog is armed
        // inside the answer to this one. accept() has hidden the first dialog by then, and the
        // next poll can only find its successor.
        whenModalOpens([&](QWidget* again) {
            auto* retry = qobject_cast<QInputDialog*>(again);
            ASSERT_TRUE(retry);
            EXPECT_TRUE(retry->labelText().startsWith(QStringLiteral("Неверный пароль")));
            retry->setTextValue(QString::fromStdString(files.password));
            retry->accept();
            whenModalOpens([](QWidget* question) {
                auto* box = qobject_cast<QMessageBox*>(question);
                ASSERT_TRUE(box);
                EXPECT_TRUE(box->text().contains(QStringLiteral("CN=Veltrak Test GOST CA")));
                box->button(QMessageBox::No)->click();
            });
        });
    });
    // True although the CA was refused: the result speaks of the client certificate, and trusting
    // the authority is a separate question.
    ASSERT_TRUE(dialog.importFile(QString::fromStdString(files.p12_kuznyechik)));
    EXPECT_TRUE(subjects(list).contains(QStringLiteral("Veltrak Test Client")));
    EXPECT_EQ(describeClientCert(QStringLiteral("Test Client")).thumbprint, dialog.selectedThumbprint());
    // The import names the file after the certificate's thumbprint, whatever the PFX was called.
    const QString written = my() + QLatin1Char('/') + dialog.selectedThumbprint() + QStringLiteral(".pem");
    // Qt reports the owner's rights and the current user's rights as separate flags. For a file of
    // one's own with mode 0600 that makes these four, and a bit for the group or for others would
    // break the equality.
    EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser, QFile::permissions(written));
    // Answering "no" to the CA must not even leave an empty ROOT directory behind.
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("store/ROOT"))).exists());

    // A file without a key: a warning, nothing written.
    const int before = QDir(my()).entryList(QDir::Files).size();
    whenModalOpens([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->text().startsWith(QStringLiteral("Сертификат не добавлен")));
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_FALSE(dialog.importFile(QString::fromStdString(files.cert_only)));
    EXPECT_EQ(before, QDir(my()).entryList(QDir::Files).size());
}

TEST_F(CertificatePicker, SummaryDescribesTheProfilesValue)
{
    // Lower case on purpose: the subject is Veltrak Foreign Client, so the value is matched as a
    // part of the name without regard to case. The thumbprint below is given in upper case for the
    // same reason.
    const CertificateSummary foreign = describeClientCert(QStringLiteral("foreign client"));
    ASSERT_TRUE(foreign.found);
    EXPECT_EQ(QStringLiteral("Veltrak Foreign Client"), foreign.subject);
    EXPECT_EQ(QStringLiteral("Veltrak Foreign GOST CA"), foreign.issuer);
    // Together with the two checks after it this brackets the end of validity: later than five
    // years from now, but within 20 * 365 = 7300 days.
    EXPECT_GT(foreign.validTo, QDateTime::currentDateTimeUtc().addYears(5));
    EXPECT_FALSE(foreign.expiresWithinDays(30));
    EXPECT_TRUE(foreign.expiresWithinDays(20 * 365));

    const CertificateSummary byThumbprint = describeClientCert(foreign.thumbprint.toUpper());
    EXPECT_TRUE(byThumbprint.found);
    EXPECT_EQ(foreign.thumbprint, byThumbprint.thumbprint);

    const CertificateSummary expired = describeClientCert(QStringLiteral("CN=localhost"));
    ASSERT_TRUE(expired.found);
    // A certificate that has already run out counts as expiring within any number of days, so
    // callers need no separate test for the past.
    EXPECT_TRUE(expired.expiresWithinDays(30));
    EXPECT_EQ(2021, expired.validTo.date().year());

    // "Client" is part of both Veltrak Foreign Client and Veltrak Test Client. Two matches give
    // ambiguous and not found, while no match at all leaves both flags false.
    const CertificateSummary several = describeClientCert(QStringLiteral("Client"));
    EXPECT_FALSE(several.found);
    EXPECT_TRUE(several.ambiguous);
    const CertificateSummary none = describeClientCert(QStringLiteral("nobody"));
    EXPECT_FALSE(none.found);
    EXPECT_FALSE(none.ambiguous);
    EXPECT_FALSE(none.expiresWithinDays(30));
    // No value and three certificates with keys: nothing the tunnel would take by itself.
    EXPECT_FALSE(describeClientCert(QString()).automatic);
}

TEST_F(CertificatePicker, OneCertificateInTwoFilesIsOneCertificate)
{
    // A PFX of the certificate beside its PEM: the tunnel holds it once, so the panel does too.
    const auto& files = generated_client_cert_files();
    // With these two gone, test.pem is the only certificate left, and the PFX put beside it holds
    // the same one under another file name.
    QFile::remove(my() + QStringLiteral("/foreign.pem"));
    QFile::remove(my() + QStringLiteral("/expired.pem"));
    put(files.p12_legacy_empty, QStringLiteral("test.p12"));
    const CertificateSummary test = describeClientCert(QStringLiteral("Test Client"));
    EXPECT_TRUE(test.found);
    EXPECT_FALSE(test.ambiguous);
    // An empty value is automatic only when a single certificate is left to take. Two files of one
    // certificate must still count as one, or this would be false.
    EXPECT_TRUE(describeClientCert(QString()).automatic);
    CertificatePickerDialog dialog;
    EXPECT_EQ(QStringList{QStringLiteral("Veltrak Test Client")},
              subjects(dialog.findChild<QTreeWidget*>(QStringLiteral("certificateList"))));
}

TEST_F(CertificatePicker, AutomaticGivesAnEmptyValueNotACancel)
{
    // The automatic choice is an empty but non-null string. QString::isEmpty() is true for null as
    // well, so isNull() has to be checked to tell this answer from a cancel.
    whenModalOpens([](QWidget* modal) { modal->findChild<QPushButton*>(QStringLiteral("automaticButton"))->click(); });
    const QString chosen = CertificatePickerDialog::choose(nullptr, QStringLiteral("Foreign"));
    EXPECT_FALSE(chosen.isNull());
    EXPECT_TRUE(chosen.isEmpty());
}

TEST_F(CertificatePicker, RemoveAsksAndRemovesOnlyWhenConfirmed)
{
    CertificatePickerDialog dialog(nullptr, QStringLiteral("Foreign"));
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("certificateList"));
    auto* remove = dialog.findChild<QPushButton*>(QStringLiteral("removeButton"));
    ASSERT_TRUE(remove->isEnabled());
    QString asked;
    whenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        asked = box->text();
        box->button(QMessageBox::No)->click();
    });
    // click() returns only after the question is answered, so the text caught in the lambda can be
    // read right below.
    remove->click();
    EXPECT_TRUE(asked.contains(QStringLiteral("Veltrak Foreign Client"))) << asked.toStdString();
    EXPECT_TRUE(subjects(list).contains(QStringLiteral("Veltrak Foreign Client")));

    whenModalOpens([](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click(); });
    remove->click();
    EXPECT_FALSE(subjects(list).contains(QStringLiteral("Veltrak Foreign Client")));
    EXPECT_FALSE(QFile::exists(my() + QStringLiteral("/foreign.pem")));
}

// The bank's root as PEM, DER or PKCS#7: subject and SHA-256 fingerprint are shown, then trusted.
TEST_F(CertificatePicker, AddRootShowsSubjectAndFingerprintThenTrusts)
{
    const auto& certs = generated_test_certs();
    const QString der = dir.filePath(QStringLiteral("ca-gost.cer"));
    {
        QFile pem(QString::fromStdString(certs.ca_gost));
        ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
        // PEM is base64 between marker lines. Dropping the lines that begin with five dashes and
        // joining the rest gives one base64 text, which decodes to the DER bytes.
        const QByteArray text = pem.readAll();
        QByteArray body;
        for (const QByteArray& line : text.split('\n'))
            if (!line.startsWith("-----"))
                body += line;
        // Declared in the inner block so that its destructor writes out and closes the file before
        // the import reads it.
        QFile out(der);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromBase64(body));
    }
    const struct
    {
        const char* format;
        QString path;
        QStringList subjects;
    } rows[] = {
        {"PEM", QString::fromStdString(certs.ca_gost), {QStringLiteral("CN=Veltrak Test GOST CA")}},
        {"DER", der, {QStringLiteral("CN=Veltrak Test GOST CA")}},
        {"PKCS#7",
         QString::fromStdString(generated_client_cert_files().roots_p7b),
         {QStringLiteral("CN=Veltrak Test GOST CA"), QStringLiteral("CN=Veltrak Foreign GOST CA")}},
    };
    const QString root = dir.filePath(QStringLiteral("store/ROOT"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        // Each format starts without a ROOT directory, so the number of .crt files counted at the
        // end belongs to this row alone: one for PEM, one for DER, two for PKCS#7.
        QDir(root).removeRecursively();
        QString asked;
        whenModalOpens([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_TRUE(box);
            asked = box->text();
            box->button(QMessageBox::No)->click();
        });
        EXPECT_FALSE(RootCertificateImport::importFile(nullptr, row.path));
        for (const QString& subject : row.subjects)
            EXPECT_TRUE(asked.contains(subject)) << asked.toStdString();
        // One fingerprint per certificate: the PKCS#7 row must show two, so that nothing is
        // trusted without having been shown.
        EXPECT_EQ(row.subjects.size(), asked.count(QStringLiteral("SHA-256: ")));
        // A SHA-256 has 32 bytes: 31 pairs of hex digits each followed by a colon, then a last
        // pair without one.
        EXPECT_TRUE(asked.contains(QRegularExpression(QStringLiteral("SHA-256: ([0-9A-F]{2}:){31}[0-9A-F]{2}"))));
        EXPECT_TRUE(QDir(root).entryList(QDir::Files).isEmpty());

        whenModalOpens([](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click(); });
        EXPECT_TRUE(RootCertificateImport::importFile(nullptr, row.path));
        EXPECT_EQ(row.subjects.size(), QDir(root).entryList({QStringLiteral("*.crt")}, QDir::Files).size());
    }

    // A file without a certificate is said so, nothing is asked.
    whenModalOpens([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        EXPECT_EQ(QMessageBox::Warning, box->icon());
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_FALSE(RootCertificateImport::importFile(nullptr, QString::fromStdString(certs.dh_pem)));
}

TEST_F(CertificatePicker, ChoosingAnExpiredCertificateAsksFirst)
{
    put(generated_test_certs().file("client-expired.pem"), QStringLiteral("client-expired.pem"));
    CertificatePickerDialog dialog(nullptr, QStringLiteral("Expired Client"));
    // The expired client certificate can still be selected, unlike the expired server one, so
    // pressing OK reaches the question.
    ASSERT_FALSE(dialog.selectedThumbprint().isEmpty());
    QString asked;
    whenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        asked = box->text();
        box->button(QMessageBox::No)->click();
    });
    // Shown with show() and not exec(), so the test goes on, and the first modal window the timer
    // meets has to be the question.
    dialog.show();
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(asked.contains(QStringLiteral("истёк"))) << asked.toStdString();
    EXPECT_TRUE(dialog.isVisible());
    // Rejected is 0, which is also the result of a dialog that has not ended. Only together with
    // isVisible() does it prove that "no" left the picker open.
    EXPECT_EQ(QDialog::Rejected, dialog.result());

    whenModalOpens([](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click(); });
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(QDialog::Accepted, dialog.result());
}

TEST_F(CertificatePicker, AnEmptyStoreIsSaid)
{
    for (const QString& name : QDir(my()).entryList(QDir::Files))
        QFile::remove(my() + QLatin1Char('/') + name);
    CertificatePickerDialog dialog;
    auto* note = dialog.findChild<QLabel*>(QStringLiteral("emptyNote"));
    ASSERT_TRUE(note);
    // The dialog is never shown, so isVisible() would be false for each of its children.
    // isHidden() tells whether the note itself was hidden.
    EXPECT_FALSE(note->isHidden());
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("В хранилище нет сертификатов")));

    put(generated_test_certs().client_gost_pem, QStringLiteral("test.pem"));
    CertificatePickerDialog full;
    EXPECT_TRUE(full.findChild<QLabel*>(QStringLiteral("emptyNote"))->isHidden());
}

TEST_F(CertificatePicker, ImportingAPfxAgainStillOffersItsAuthorities)
{
    const auto& files = generated_client_cert_files();
    CertificatePickerDialog dialog;
    QStringList seen;
    const auto answerAll = [&] {
        // The password, then the message that it is in the store, then the CA question: yes.
        whenModalOpens([&](QWidget* modal) {
            auto* input = qobject_cast<QInputDialog*>(modal);
            ASSERT_TRUE(input);
            input->setTextValue(QString::fromStdString(files.password));
            input->accept();
            whenModalOpens([&](QWidget* next) {
                auto* box = qobject_cast<QMessageBox*>(next);
                ASSERT_TRUE(box);
                seen << box->text();
                // Should the first message already be the CA question, it is answered and the
                // chain ends here, so no dialog is left waiting. The count of two messages below
                // then fails the test.
                if (box->button(QMessageBox::Yes)) {
                    box->button(QMessageBox::Yes)->click();
                    return;
                }
                box->button(QMessageBox::Ok)->click();
                whenModalOpens([&](QWidget* question) {
                    auto* ask = qobject_cast<QMessageBox*>(question);
                    ASSERT_TRUE(ask);
                    seen << ask->text();
                    ask->button(QMessageBox::Yes)->click();
                });
            });
        });
    };
    answerAll();
    // False because the client certificate was in the store already, yet the CA accepted on the
    // way must have been written to ROOT.
    EXPECT_FALSE(dialog.importFile(QString::fromStdString(files.p12_kuznyechik)));
    ASSERT_EQ(2, seen.size()) << seen.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(seen[0].contains(QStringLiteral("уже есть")));
    EXPECT_TRUE(seen[1].contains(QStringLiteral("CN=Veltrak Test GOST CA")));
    EXPECT_EQ(1, QDir(dir.filePath(QStringLiteral("store/ROOT"))).entryList({QStringLiteral("*.crt")}).size());
}

TEST_F(CertificatePicker, ImportingAnExpiredCertificateWarns)
{
    CertificatePickerDialog dialog;
    QString warned;
    // No password is asked for a PEM file, so the first window must be the warning. The import
    // still succeeds, as the expiry is told and not refused.
    whenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        EXPECT_EQ(QMessageBox::Warning, box->icon());
        warned = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_TRUE(dialog.importFile(QString::fromStdString(generated_test_certs().file("client-expired.pem"))));
    EXPECT_TRUE(warned.contains(QStringLiteral("Veltrak Expired Client"))) << warned.toStdString();
    EXPECT_TRUE(warned.contains(QStringLiteral("истёк")));
}

// A certificate on a token is offered beside the store's, marked, and its choice is the key's URI.
TEST_F(CertificatePicker, OffersCertificatesOnTokensByTheirUri)
{
    if (veltrak::test::softhsm_token::module_path().empty())
        GTEST_SKIP() << veltrak::test::softhsm_token::missing_text();
    veltrak::test::softhsm_token token(dir.path().toStdString());
    token.create_token("Picker Token", "1234");
    token.provision("Picker Token", "1234", "Picker Key", "\x07", "Veltrak Picker Client");
    // Set once the token has been filled and before the picker is built, because the module takes
    // the path of its configuration from this variable.
    qputenv("SOFTHSM2_CONF", QByteArray::fromStdString(token.conf()));

    // The URI escapes the space in the token's label as %20 and the one-byte key id \x07 as %07.
    // The picker must produce exactly this spelling for the profile's value to match its entry.
    const QString uri = QStringLiteral("pkcs11:token=Picker%20Token;id=%07");
    CertificatePickerDialog dialog(nullptr, uri, QString::fromStdString(veltrak::test::softhsm_token::module_path()));
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("certificateList"));
    EXPECT_TRUE(subjects(list).contains(QStringLiteral("Veltrak Picker Client [токен]")))
        << subjects(list).join(u',').toStdString();
    EXPECT_EQ(uri, dialog.selectedThumbprint());
    ASSERT_NE(nullptr, list->currentItem());
    // For a token the column that otherwise holds the thumbprint names the token, while
    // selectedThumbprint() gives the URI.
    EXPECT_EQ(QStringLiteral("на токене «Picker Token»"), list->currentItem()->text(3));
    // The store's removal does not reach a token.
    EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("removeButton"))->isEnabled());
}

} // namespace

int main(int argc, char** argv)
{
    // Test discovery runs the program too, without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication takes Qt's own options out of argc and argv first, then GoogleTest takes its
    // own. The platform must be in the environment by now, as it is loaded here.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

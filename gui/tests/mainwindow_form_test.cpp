// The main window's form as the user meets it: ports, growing layout, keys, unsaved edits, the
// client certificate row over a real store.
#include "certificates/certificatesummary.h"
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "profileworkspace.h"
#include "test_certs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

#include <cstdlib>

namespace {

// The profiles cover the certificate cases: A names one that is not in the store, B names none,
// the text in Several fits more than one, and Soon fits the short-lived one alone. A comes first
// and is the profile shown at the start; its ports both need five digits, and 65535 is the largest
// there is.
const QByteArray twoProfiles =
    "[A]\nremote-host = a.example\nremote-port = 14433\nlocal-host = 127.0.0.1\nlocal-port = 65535\n"
    "client-cert = 0123abcd\n\n"
    "[B]\nremote-host = b.example\nremote-port = 443\nlocal-host = 127.0.0.1\nlocal-port = 8443\n\n"
    "[Several]\nremote-host = c.example\nremote-port = 443\nlocal-port = 8444\nclient-cert = Client\n\n"
    "[Soon]\nremote-host = soon.example\nremote-port = 4443\nlocal-port = 8445\nclient-cert = Short\n";

// A store with the GOST test client, a second client and one made by openssl to end in ten days.
void makeStore(const QString& my)
{
    QVERIFY(QDir().mkpath(my));
    const auto& certs = veltrak::test::generated_test_certs();
    QVERIFY(QFile::copy(QString::fromStdString(certs.client_gost_pem), my + QStringLiteral("/test.pem")));
    QVERIFY(QFile::copy(QString::fromStdString(certs.client_foreign_pem), my + QStringLiteral("/foreign.pem")));
    const QString shortLived = my + QStringLiteral("/short.pem");
    // openssl writes the key to short.pem and the certificate to short.pem.crt, and cat then
    // appends the certificate, so that one file holds both. The key is left unencrypted by -nodes,
    // so nothing has to ask for a password. The two commands are joined by &&, so the exit status
    // is 0 only when both succeed.
    const QString command =
        QStringLiteral(
            "OPENSSL_CONF='%1' openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 10 "
            "-subj '/CN=Veltrak Short Client' -keyout '%2' -out '%2.crt' 2>/dev/null && cat '%2.crt' >> '%2'")
            .arg(QString::fromStdString(certs.gost_conf), shortLived);
    QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
    // Only the combined file stays, so the store does not hold the same certificate twice.
    QFile::remove(shortLived + QStringLiteral(".crt"));
    // Key files are limited to their owner; a copy made by QFile::copy would otherwise keep the
    // permissions of its source.
    for (const QString& name : QDir(my).entryList(QDir::Files))
        QFile::setPermissions(my + QLatin1Char('/') + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

// Every case works on a fresh window over a fresh copy of the four profiles, while the certificate
// store is built once and shared. The cases drive the form through its widgets and then look in
// three places: the labels and list of the window, the messages recorded by the answerer, and the
// text of the profile file.
class MainWindowFormTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(store.isValid());
        // The variable is set before the first window is made, so that certificate lookups go to
        // the temporary store and not to the one of the user.
        qputenv("VELTRAK_CERT_STORE", QFile::encodeName(store.path()));
        makeStore(store.filePath(QStringLiteral("MY")));
    }
    void init()
    {
        // The order matters: the profiles have to be in place and the answerer running before the
        // window is constructed, since it loads the one and may open messages that need the other.
        files = new ProfileWorkspace(twoProfiles);
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
        tray.clear();
        // The signal is connected only after construction, so the list holds the tray messages
        // sent from here on.
        connect(window, &MainWindow::trayMessageShown, this, [this](const QString& title, const QString& text) {
            tray.append({title, text});
        });
        window->show();
        // The cases send mouse clicks and keys, which need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    // Runs after a failed check too. The window goes first, while the answerer and the profile
    // file it works with still exist.
    void cleanup()
    {
        delete window;
        delete answerer;
        delete files;
    }

    void portsShowAllFiveDigits()
    {
        for (const char* name : {"sbRemotePort", "sbLocalPort"}) {
            QSpinBox* port = spin(name);
            QCOMPARE(port->maximum(), 65535);
            // Wide enough for the largest port in the font in use.
            QVERIFY(port->width() >= port->fontMetrics().horizontalAdvance(QStringLiteral("65535")));
        }
        QCOMPARE(spin("sbRemotePort")->text(), QStringLiteral("14433"));
        QCOMPARE(spin("sbLocalPort")->text(), QStringLiteral("65535"));
    }

    void windowGrowsWithItsContent()
    {
        // Without CustomizeWindowHint the window manager adds its usual buttons, maximize among
        // them; with it, the maximize button has to be asked for by its own flag.
        QVERIFY(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) ||
                !window->windowFlags().testFlag(Qt::CustomizeWindowHint));
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        const int before = host->width();
        window->resize(window->width() + 300, window->height() + 200);
        // Of the 300 pixels added to the window more than 100 must reach the host field. The new
        // layout may arrive with a later event, so the check is repeated until it holds or times
        // out.
        QTRY_VERIFY(host->width() > before + 100);
    }

    void keysSaveAddAndDelete()
    {
        // Key events go to the widget with focus, and a widget can have focus only in the active
        // window.
        QApplication::setActiveWindow(window);
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        host->setFocus();
        QTRY_VERIFY(host->hasFocus());
        // The text is typed behind the present value, so a.example becomes a.example.ru, and
        // Return in the field has to save it without a click on the button.
        QTest::keyClicks(host, QStringLiteral(".ru"));
        QTest::keyClick(host, Qt::Key_Return);
        QVERIFY2(files->profileText().contains("remote-host = a.example.ru\n"), files->profileText().constData());

        answerer->queueInput(QStringLiteral("C"));
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        // The add dialog is entry 0, which also shows that the save before it raised no message.
        QCOMPARE(answerer->seen.value(0).title, QStringLiteral("Ввод названия нового подключения"));
        // The add dialog shows its whole title, with room for the window manager's buttons.
        QVERIFY2(answerer->seen.value(0).spareWidth > 100,
                 qPrintable(QString::number(answerer->seen.value(0).spareWidth)));
        QCOMPARE(list()->currentItem()->text(), QStringLiteral("C"));
    }

    void clientCertificateRowShowsTheProfilesChoice()
    {
        auto* value = window->findChild<QLabel*>(QStringLiteral("lblClientCert"));
        auto* validity = window->findChild<QLabel*>(QStringLiteral("lblClientCertValidity"));
        // Matches the 10 days given to openssl when the store was made, counted from today.
        const QString tenDays = QDate::currentDate().addDays(10).toString(QStringLiteral("dd.MM.yyyy"));
        // An empty validTo means that the validity label must be hidden; otherwise it is the exact
        // text expected.
        const struct
        {
            const char* profile;
            QString shown;
            QString validTo;
        } cases[] = {
            {"A", QStringLiteral("«0123abcd»: в хранилище нет такого сертификата с ключом"), QString()},
            {"B", QStringLiteral("выбирается автоматически"), QString()},
            {"Several", QStringLiteral("«Client»: подходит несколько сертификатов — выберите один"), QString()},
            // Ten days left: a warning on the form.
            {"Soon", QStringLiteral("Veltrak Short Client"),
             QStringLiteral("Срок действия сертификата «Veltrak Short Client» истекает ") + tenDays},
        };
        for (const auto& c : cases) {
            select(QLatin1String(c.profile));
            QCOMPARE(value->text(), c.shown);
            QCOMPARE(validity->isVisible(), !c.validTo.isEmpty());
            if (validity->isVisible())
                QCOMPARE(validity->text(), c.validTo);
        }
        // Once in the tray however often the profile is shown.
        select(QStringLiteral("A"));
        // Soon is shown here for the second time, yet the list of tray messages still has one
        // entry. Its title is built from the profile name, host and port.
        select(QStringLiteral("Soon"));
        QCOMPARE(tray.size(), 1);
        QCOMPARE(tray.value(0).first, QStringLiteral("Soon (soon.example:4443)"));
        QCOMPARE(tray.value(0).second, validity->text());
    }

    void pickedCertificateIsSavedAsClientCert()
    {
        // Looks the certificate up independently of the window, to have its thumbprint and end
        // date for the comparisons below.
        const CertificateSummary test = describeClientCert(QStringLiteral("Test Client"));
        QVERIFY(test.found);
        // The picker is modal: it is answered from the event loop it runs (cancelled when the row
        // is missing, so that the checks below fail instead of the test hanging).
        QTimer::singleShot(200, [] {
            QWidget* picker = QApplication::activeModalWidget();
            if (!picker)
                return;
            auto* certificates = picker->findChild<QTreeWidget*>(QStringLiteral("certificateList"));
            const QList<QTreeWidgetItem*> rows =
                certificates->findItems(QStringLiteral("Veltrak Test Client"), Qt::MatchExactly);
            // Closing the picker without a choice lets the blocked click() below return, and the
            // label check then fails.
            if (rows.size() != 1) {
                picker->close();
                return;
            }
            certificates->setCurrentItem(rows.value(0));
            picker->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        window->findChild<QPushButton*>(QStringLiteral("btnChooseClientCert"))->click();
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("lblClientCert"))->text(),
                 QStringLiteral("Veltrak Test Client"));
        // The end date is converted to local time before the day is taken, since near midnight the
        // UTC day can be a different one.
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("lblClientCertValidity"))->text(),
                 QStringLiteral("действителен до ") +
                     test.validTo.toLocalTime().date().toString(QStringLiteral("dd.MM.yyyy")));
        // The picked certificate reaches the profile file only through the save button. It is
        // stored by thumbprint, which names one certificate, while a part of a name such as
        // "Client" can fit several.
        window->findChild<QPushButton*>(QStringLiteral("btnSave"))->click();
        const QByteArray text = files->profileText();
        QVERIFY2(text.contains("client-cert = " + test.thumbprint.toLatin1() + "\n"), text.constData());
    }

    void failedSaveSaysSo()
    {
        // A save with local port 0 must be refused with a message, and the file must keep its old
        // content to the last byte.
        spin("sbLocalPort")->setValue(0);
        window->findChild<QPushButton*>(QStringLiteral("btnSave"))->click();
        QCOMPARE(answerer->seen.value(0).title, QStringLiteral("Ошибка сохранения"));
        QCOMPARE(files->profileText(), twoProfiles);
    }

    void unsavedEditsAreOfferedWhenSwitching()
    {
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        host->setText(QStringLiteral("edited.example"));
        // Cancel has to undo the switch altogether: the list goes back to A and the edited host
        // stays in the field. The Yes that follows saves this same edit under A before B is shown.
        answerer->queueButton(QMessageBox::Cancel);
        select(QStringLiteral("B"));
        QCOMPARE(list()->currentItem()->text(), QStringLiteral("A")); // the user stays
        QCOMPARE(host->text(), QStringLiteral("edited.example"));
        QCOMPARE(answerer->seen.value(0).text,
                 QStringLiteral("Настройки подключения A изменены. Сохранить изменения?"));

        answerer->queueButton(QMessageBox::Yes);
        select(QStringLiteral("B"));
        QCOMPARE(host->text(), QStringLiteral("b.example"));
        const QByteArray text = files->profileText();
        QVERIFY2(text.contains("remote-host = edited.example\n"), text.constData());
        // A key the form does not edit stays.
        QVERIFY2(text.contains("client-cert = 0123abcd\n"), text.constData());

        // Closing asks too; No drops the edit and the window closes (and the application ends:
        // this test comes last).
        host->setText(QStringLiteral("dropped.example"));
        answerer->queueButton(QMessageBox::No);
        QVERIFY(window->close());
        QVERIFY(!files->profileText().contains("dropped"));
    }

private:
    QSpinBox* spin(const char* name) const { return window->findChild<QSpinBox*>(QLatin1String(name)); }
    QListWidget* list() const { return groupsList(*window); }
    // Clicks the entry with the mouse instead of setting the current item, so the switch takes the
    // same way as for a user, including the question about unsaved edits. The rectangle of the
    // entry is in viewport coordinates, so the click goes to the viewport. The name has to be in
    // the list.
    void select(const QString& name) const
    {
        QListWidgetItem* entry = list()->findItems(name, Qt::MatchExactly).value(0);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, list()->visualItemRect(entry).center());
    }

    QTemporaryDir store;
    // Title and text of each tray message of the current case, in the order sent.
    QList<QPair<QString, QString>> tray;
    // These three are made by init() and deleted by cleanup(), so the pointers are valid only
    // within a case.
    ProfileWorkspace* files = nullptr;
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
};

QTEST_MAIN(MainWindowFormTest)
#include "mainwindow_form_test.moc"

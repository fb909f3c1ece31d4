// The main window's form as the user meets it: ports, growing layout, keys, unsaved edits.
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "profileworkspace.h"

#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

namespace {

const QByteArray twoProfiles =
    "[A]\nremote-host = a.example\nremote-port = 14433\nlocal-host = 127.0.0.1\nlocal-port = 65535\n"
    "client-cert = 0123abcd\n\n"
    "[B]\nremote-host = b.example\nremote-port = 443\nlocal-host = 127.0.0.1\nlocal-port = 8443\n";

} // namespace

class MainWindowFormTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        files = new ProfileWorkspace(twoProfiles);
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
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
        QVERIFY(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint) ||
                !window->windowFlags().testFlag(Qt::CustomizeWindowHint));
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        const int before = host->width();
        window->resize(window->width() + 300, window->height() + 200);
        QTRY_VERIFY(host->width() > before + 100);
    }

    void keysSaveAddAndDelete()
    {
        QApplication::setActiveWindow(window);
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        host->setFocus();
        QTRY_VERIFY(host->hasFocus());
        QTest::keyClicks(host, QStringLiteral(".ru"));
        QTest::keyClick(host, Qt::Key_Return);
        QVERIFY2(files->profileText().contains("remote-host = a.example.ru\n"), files->profileText().constData());

        answerer->queueInput(QStringLiteral("C"));
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(answerer->seen.value(0).title, QStringLiteral("Ввод названия нового подключения"));
        // The add dialog shows its whole title, with room for the window manager's buttons.
        QVERIFY2(answerer->seen.value(0).spareWidth > 100, qPrintable(QString::number(answerer->seen.value(0).spareWidth)));
        QCOMPARE(list()->currentItem()->text(), QStringLiteral("C"));
    }

    void clientCertificateRowShowsTheProfilesChoice()
    {
        auto* value = window->findChild<QLabel*>(QStringLiteral("lblClientCert"));
        QCOMPARE(value->text(), QStringLiteral("0123abcd"));
        select(QStringLiteral("B"));
        QCOMPARE(value->text(), QStringLiteral("выбирается автоматически"));
    }

    void failedSaveSaysSo()
    {
        spin("sbLocalPort")->setValue(0);
        window->findChild<QPushButton*>(QStringLiteral("btnSave"))->click();
        QCOMPARE(answerer->seen.value(0).title, QStringLiteral("Ошибка сохранения"));
        QCOMPARE(files->profileText(), twoProfiles);
    }

    void unsavedEditsAreOfferedWhenSwitching()
    {
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"));
        host->setText(QStringLiteral("edited.example"));
        answerer->queueButton(QMessageBox::Cancel);
        select(QStringLiteral("B"));
        QCOMPARE(list()->currentItem()->text(), QStringLiteral("A"));  // the user stays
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
    void select(const QString& name) const
    {
        QListWidgetItem* entry = list()->findItems(name, Qt::MatchExactly).value(0);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, list()->visualItemRect(entry).center());
    }

    ProfileWorkspace* files = nullptr;
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
};

QTEST_MAIN(MainWindowFormTest)
#include "mainwindow_form_test.moc"

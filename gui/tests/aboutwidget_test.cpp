// The about window: form, version, licence text by locale and folder, its decoding and its absence.
#include "aboutwidget.h"
#include "guitestsupport.h"
#include "veltrak_version.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextCodec>
#include <QtTest>

namespace {

// The licence texts are written into the folder of the test program. The about_probe program is
// started from that same folder, so the window opened here and the one in the probe read the same
// files.
QString licensePath(const char* name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// Reads the text as displayed, not the file: toPlainText drops markup, so a licence written as
// HTML compares by its words alone.
QString shownLicence(const AboutWidget& about)
{
    return about.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText();
}

} // namespace

// Each case puts licence files in place, builds an AboutWidget and compares what its text browser
// shows. The files have to be written before the widget is constructed, because the comparisons
// follow directly on construction. Cases that do not test the language write the same bytes to
// both files, so the locale of the machine running the test cannot change the result.
class AboutWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before every case and every data row, so a case may overwrite or remove the
    // files without affecting the next one. The two texts differ, which lets a comparison tell
    // which file was chosen.
    void init()
    {
        writeFile(licensePath("license.txt"), "English licence text");
        writeFile(licensePath("license_ru.txt"), "Русский текст лицензии");
    }
    void cleanup()
    {
        QFile::remove(licensePath("license.txt"));
        QFile::remove(licensePath("license_ru.txt"));
    }

    void form()
    {
        AboutWidget about(nullptr);
        QCOMPARE(about.objectName(), QStringLiteral("Dialog"));
        QCOMPARE(about.windowTitle(), QStringLiteral("Dialog"));
        QCOMPARE(about.size(), QSize(452, 302));
        auto* content = about.findChild<QWidget*>(QStringLiteral("verticalLayoutWidget"));
        QCOMPARE(content->geometry(), QRect(10, 10, 431, 281));
        QCOMPARE(content->layout()->contentsMargins(), QMargins(0, 0, 0, 0));

        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("label"))->text(),
                 QStringLiteral("<html><head/><body><p><span style=\" font-size:18pt; font-weight:600;\">"
                                "Veltrak GUI</span></p></body></html>версия 1.0"));
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("label_4"))->text(),
                 QStringLiteral("<html><head/><body><p><img src=\":/img/images/veltrak64.png\"/></p></body></html>"));
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("label_2"))->text(),
                 QStringLiteral("<html><head/><body><p>Графический интерфейс </p><p>для программы "
                                "<span style=\" font-weight:600;\">Veltrak</span></p></body></html>"));
        auto* links = about.findChild<QLabel*>(QStringLiteral("label_3"));
        // The label itself has to open links in the browser, as this flag makes it do; the count
        // below only guards the number of links in its text.
        QVERIFY(links->openExternalLinks());
        QCOMPARE(links->text().count(QStringLiteral("<a href=")), 2);

        // The stretch factors share out the width of the row: with 2, 4 and 5 the three parts get
        // 2/11, 4/11 and 5/11 of it, as far as their minimum sizes allow.
        auto* row = about.findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout"));
        QCOMPARE(QList<int>({row->stretch(0), row->stretch(1), row->stretch(2)}), QList<int>({2, 4, 5}));

        auto* ok = about.findChild<QPushButton*>(QStringLiteral("pushButton"));
        QCOMPARE(ok->text(), QStringLiteral("Ok"));
        // A window that was never shown already counts as hidden, so it is shown first; otherwise
        // the check after the click would pass without the button doing anything.
        about.show();
        ok->click();
        QVERIFY(about.isHidden());
    }

    // The system locale is read once per process, so each locale runs in a process of its own.
    void licenceByLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ru_RU") << "ru_RU.UTF-8"
                               << "Русский текст лицензии";
        QTest::newRow("en_US") << "en_US.UTF-8"
                               << "English licence text";
        // Russian as a language is not enough: with the region UA the expected text is the English
        // one.
        QTest::newRow("ru_UA") << "ru_UA.UTF-8"
                               << "English licence text";
    }

    void licenceByLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // LC_ALL overrides LANG and the other LC_ variables, so the locale of the row wins
        // whatever the calling environment has set.
        env.insert(QStringLiteral("LC_ALL"), locale);
        // The offscreen platform lets the probe open its window without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        probe.setProcessEnvironment(env);
        probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/about_probe"), QStringList());
        // This is also false when the probe could not be started, so a missing program fails here
        // and not as a puzzling text difference.
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()), expected);
    }

    // The shown text ends at the first NUL byte. The length is passed explicitly, 10 + 1 + 11 = 22
    // bytes, because a QByteArray made from the literal alone would stop at the NUL and the file
    // would never contain the second part.
    void nulByte()
    {
        writeFile(licensePath("license.txt"), QByteArray("shown part\0hidden part", 22));
        writeFile(licensePath("license_ru.txt"), QByteArray("shown part\0hidden part", 22));
        AboutWidget about(nullptr);
        QCOMPARE(shownLicence(about), QStringLiteral("shown part"));
    }

    // Beside the program wins; an installed program finds the texts in the documentation folder.
    void licenceFolder_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("beside only") << true << false << "en_US"
                                     << "beside/license.txt";
        QTest::newRow("both") << true << true << "ru_RU"
                              << "beside/license_ru.txt";
        QTest::newRow("installed only") << false << true << "ru_RU"
                                        << "doc/license_ru.txt";
        // With no file anywhere the answer is still a path: the English name in the first folder.
        QTest::newRow("neither") << false << false << "en_US"
                                 << "beside/license.txt";
    }

    void licenceFolder()
    {
        QFETCH(bool, beside);
        QFETCH(bool, installed);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        QTemporaryDir root;
        // Both folders exist in every row, so the rows differ only in the files inside them. In
        // "installed only" the first folder is there but empty, and the search has to go on to
        // doc/license_ru.txt.
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("beside")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("doc")));
        for (const char* name : {"license.txt", "license_ru.txt"}) {
            if (beside)
                writeFile(root.filePath(QStringLiteral("beside/") + QLatin1String(name)), "text");
            if (installed)
                writeFile(root.filePath(QStringLiteral("doc/") + QLatin1String(name)), "text");
        }
        QCOMPARE(
            licenseFilePath({root.filePath(QStringLiteral("beside")), root.filePath(QStringLiteral("doc"))}, locale),
            root.filePath(expected));
    }

    void missingFile()
    {
        // Removes what init() wrote. QtTest calls cleanup() again after the case, where removing
        // files that are already gone does no harm.
        cleanup();
        AboutWidget about(nullptr);
        about.show();
        QVERIFY(about.isVisible());
        // Where the package is installed, its documentation folder still supplies the text.
        if (QFileInfo::exists(QStringLiteral(VELTRAK_DOC_DIR "/license.txt")))
            QVERIFY(!shownLicence(about).isEmpty());
        else
            QVERIFY(shownLicence(about).isEmpty());
    }

    void localCodePage()
    {
        // A Russian Windows system decodes with Windows-1251, never as UTF-8.
        QTextCodec* system = QTextCodec::codecForLocale();
        QTextCodec* cp1251 = QTextCodec::codecForName("Windows-1251");
        // Windows-1251 has one byte per letter, so the file holds 8 bytes, and they do not form
        // valid UTF-8. A decoder that tried UTF-8 could not give the word back.
        const QByteArray bytes = cp1251->fromUnicode(QStringLiteral("Лицензия"));
        writeFile(licensePath("license.txt"), bytes);
        writeFile(licensePath("license_ru.txt"), bytes);
        QTextCodec::setCodecForLocale(cp1251);
        AboutWidget about(nullptr);
        // The codec is global to the process. It is put back before the comparison, since a
        // failing QCOMPARE leaves the function at once and later cases would then run with
        // Windows-1251.
        QTextCodec::setCodecForLocale(system);
        QCOMPARE(shownLicence(about), QStringLiteral("Лицензия"));
    }

    // A licence file that holds HTML is rendered, not shown as source: the tags are gone from the
    // plain text and "Bold licence" remains.
    void richText()
    {
        const QByteArray html = "<html><body><p><b>Bold</b> licence</p></body></html>";
        writeFile(licensePath("license.txt"), html);
        writeFile(licensePath("license_ru.txt"), html);
        AboutWidget about(nullptr);
        QCOMPARE(shownLicence(about), QStringLiteral("Bold licence"));
    }
};

QTEST_MAIN(AboutWidgetTest)
#include "aboutwidget_test.moc"

/*
 * Shows the licence text, version and links in a dialog built from a Qt Designer form. The
 * constructor does all the work once: it picks a licence path from the candidate folders and the
 * system locale, loads the file into the text browser, then completes the labels and the button.
 * licenseFilePath is a free function that takes its folders and locale as arguments, so it reads
 * no application state itself.
 */
#include "aboutwidget.h"
#include "ui_aboutwidget.h"

#include "veltrak_version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

// Only the exact name "ru_RU" selects the Russian file; another Russian locale such as "ru_UA"
// gets license.txt.
QString licenseFilePath(const QStringList& folders, const QString& localeName)
{
    const QString name =
        localeName == QLatin1String("ru_RU") ? QStringLiteral("license_ru.txt") : QStringLiteral("license.txt");
    for (const QString& folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        if (QFileInfo::exists(path))
            return path;
    }
    // Nothing was found, so the result names a file that did not exist when checked; with no
    // folders at all it is the bare file name.
    return folders.isEmpty() ? name : folders.first() + QLatin1Char('/') + name;
}

AboutWidget::AboutWidget(QWidget* parent) : QDialog(parent), ui(new Ui::Dialog)
{
    ui->setupUi(this);

    // Beside the program first (a portable copy), then where the package puts the documentation.
    const QString licensePath = licenseFilePath(
        {QCoreApplication::applicationDirPath(), QStringLiteral(VELTRAK_DOC_DIR)}, QLocale::system().name());
    QFile license(licensePath);
    license.open(QIODevice::ReadOnly);
    qDebug() << licensePath;
    // The QByteArray overload stops at the first NUL byte.
    ui->textBrowser->setText(QString::fromLocal8Bit(license.readAll()));
    license.close();

    // The version is appended to whatever text the form gives the label, so setupUi must have run
    // first.
    ui->label->setText(ui->label->text() + QStringLiteral("версия ") + QStringLiteral(VELTRAK_VERSION));
    // The button hides the dialog and does not destroy it, so the same object can be shown again.
    connect(ui->pushButton, &QPushButton::clicked, this, &QWidget::hide);
    ui->label_3->setOpenExternalLinks(true);
}

AboutWidget::~AboutWidget()
{
    // Ui::Dialog is a plain struct and no QObject child, so Qt's parent ownership does not free
    // it.
    delete ui;
}

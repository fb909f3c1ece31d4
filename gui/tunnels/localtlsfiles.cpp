/*
 * Builds the default certificate, key and DH paths under a work folder, and hands such a set to a
 * shared routine that creates what is missing. Paths are converted to the file system's encoding
 * on the way in and back on the way out.
 */
#include "localtlsfiles.h"

#include "local_tls_files.h"

#include <QFile>

LocalTlsFiles defaultLocalTlsFiles(const QString& workDir)
{
    return {workDir + QLatin1Char('/') + QLatin1String(default_local_cert),
            workDir + QLatin1Char('/') + QLatin1String(default_local_key),
            workDir + QLatin1Char('/') + QLatin1String(default_local_dh)};
}

QStringList createMissingLocalTlsFiles(const LocalTlsFiles& files, QString* error)
{
    // The tunnel makes the same files at start; the panel makes them first to show what it made.
    const local_tls_outcome outcome = make_missing_local_tls_files(QFile::encodeName(files.cert).toStdString(),
                                                                   QFile::encodeName(files.key).toStdString(),
                                                                   QFile::encodeName(files.dh).toStdString());
    QStringList made;
    for (const std::string& file : outcome.made)
        made << QFile::decodeName(QByteArray::fromStdString(file));
    // `error` may be null, and is left untouched on success. The list is returned either way, so
    // check both.
    if (!outcome.error.empty() && error)
        *error =
            QStringLiteral("Не удалось создать файлы локального TLS: ") + QString::fromLocal8Bit(outcome.error.c_str());
    return made;
}

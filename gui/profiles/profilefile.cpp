/*
 * Holds an INI file as a list of lines with their original text and line ends, and edits it by
 * changing, inserting or removing single lines. load() reads the bytes and parse() splits them,
 * giving each line a kind and the index of its section in `blocks`. Lookups search those lines by
 * UTF-8 name, the edits rewrite the text together with the parsed fields so both stay in step, and
 * save() joins the lines again. load() has to succeed before save() will write, and edits reach
 * the disk only through save().
 */
#include "profiles/profilefile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The tunnel's reader trims with the classic locale: these six, nothing else.
bool isClassicSpace(char c)
{
    // Written out rather than left to a library call, so the result depends on neither the process
    // locale nor Unicode: a no-break space, for example, counts as text.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isClassicSpace(QChar c)
{
    // The range check has to come before the cast, which keeps only the low byte: the Cyrillic
    // letter U+0420 would become 0x20 and be trimmed as a blank.
    return c.unicode() < 128 && isClassicSpace(char(c.unicode()));
}

// Moves both ends inward over white space. For "  ab " first stops at 2 and last at 4, so mid(2,
// 2) gives "ab"; blank or empty input ends with first == last and gives an empty array.
QByteArray trimmed(const QByteArray& s)
{
    int first = 0;
    int last = s.size();
    while (first < last && isClassicSpace(s[first]))
        ++first;
    while (last > first && isClassicSpace(s[last - 1]))
        --last;
    return s.mid(first, last - first);
}

bool hasSpaceAtEnds(const QString& s)
{
    // The emptiness test comes first because front() and back() need at least one character.
    return !s.isEmpty() && (isClassicSpace(s.front()) || isClassicSpace(s.back()));
}

bool hasControlCharacter(const QString& s)
{
    for (QChar c : s) {
        // Tab and the line breaks fall below 0x20 and 0x7f is DEL. Blanks pass, and so do
        // non-ASCII letters.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool isWindowsDeviceName(const QString& name)
{
    // Upper case makes the comparison cover any spelling, so "nul" and "Com1" both match.
    const QString upper = name.toUpper();
    if (upper == QLatin1String("CON") || upper == QLatin1String("PRN") || upper == QLatin1String("AUX") ||
        upper == QLatin1String("NUL"))
        return true;
    // The length test guards upper[3] and keeps longer names usable: "COM1" matches, while "COM10"
    // with five characters and "COM0" do not.
    return upper.size() == 4 && (upper.startsWith(QLatin1String("COM")) || upper.startsWith(QLatin1String("LPT"))) &&
           upper[3] >= QLatin1Char('1') && upper[3] <= QLatin1Char('9');
}

// Returns false in every case, so a check can store its message and fail in one statement. The
// reason pointer may be null when the caller wants only the answer.
bool refuse(QString* reason, const char* text)
{
    if (reason)
        *reason = QString::fromUtf8(text);
    return false;
}

QString parseError(const QString& path, int lineNumber, const char* message)
{
    QString text = path.isEmpty() ? QStringLiteral("<unspecified file>") : path;
    if (lineNumber > 0)
        text += QLatin1Char('(') + QString::number(lineNumber) + QLatin1Char(')');
    return text + QLatin1String(": ") + QLatin1String(message);
}

} // namespace

ProfileFile::ProfileFile(const QString& path) : filePath(path) {}

bool ProfileFile::load(QString* error)
{
    lines.clear();
    blocks.clear();
    // Cleared before anything can fail, so each early error return leaves save() refused, even if
    // an earlier load() had succeeded.
    loaded = false;

    QFile file(filePath);
    if (!filePath.isEmpty() && !QFileInfo::exists(filePath)) {
        // There is no line to copy an ending from, so new lines get the platform's.
        newLine = lineEnd();
        loaded = true;
        return true;
    }
    if (filePath.isEmpty() || QFileInfo(filePath).isDir() || !file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = parseError(filePath, 0, "cannot open file");
        return false;
    }
    const QByteArray data = file.readAll();
    // readAll() returns whatever it got before a failure, so the error state must be checked
    // before parsing; otherwise a cut-off file could be loaded and later saved as if complete.
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = parseError(filePath, 0, "read error");
        return false;
    }
    // parse() appends lines and sections as it goes, so after an error the part already taken in
    // has to be dropped here.
    if (!parse(data, error)) {
        lines.clear();
        blocks.clear();
        return false;
    }
    loaded = true;
    return true;
}

bool ProfileFile::parse(const QByteArray& data, QString* error)
{
    newLine.clear();
    // Keys found before the first header. They share one namespace with section names, so a later
    // header is checked against them too.
    QVector<QByteArray> topKeys;
    int current = -1;

    int start = 0;
    while (start < data.size()) {
        Line line;
        int stop = data.indexOf('\n', start);
        if (stop < 0) {
            // A last line without a line break keeps an empty end, so an unchanged file is written
            // back without gaining one.
            line.text = data.mid(start);
            start = data.size();
        } else {
            line.text = data.mid(start, stop - start);
            line.end = "\n";
            if (line.text.endsWith('\r')) {
                // Only one CR belongs to the line end. Further ones stay in the text, where
                // trimmed() ignores them but save() still writes them.
                line.text.chop(1);
                line.end = "\r\n";
            }
            start = stop + 1;
            // The first line break in the file decides the ending of lines added later, also when
            // the file mixes both kinds.
            if (newLine.isEmpty())
                newLine = line.end;
        }
        line.section = current;
        // Each finished line is appended to `lines`, blank and comment lines included, so its size
        // plus one is the number of the current line, counted from 1.
        const int lineNumber = lines.size() + 1;
        const QByteArray body = trimmed(line.text);

        if (body.isEmpty() || body[0] == ';' || body[0] == '#') {
            // blank or comment
        } else if (body[0] == '[') {
            // The search takes the first "]" and ignores what follows it: "[ab] x" has close == 3,
            // and mid(1, 2) gives "ab".
            const int close = body.indexOf(']');
            if (close < 0) {
                if (error)
                    *error = parseError(filePath, lineNumber, "unmatched '['");
                return false;
            }
            const QByteArray name = trimmed(body.mid(1, close - 1));
            const int existing = findSection(name);
            // A repeated name is an error only if the earlier section already has an entry, or if
            // a key at the top of the file has that name.
            if (topKeys.contains(name) || (existing >= 0 && lastEntryLine(existing) >= 0)) {
                if (error)
                    *error = parseError(filePath, lineNumber, "duplicate section name");
                return false;
            }
            // The reader drops an empty section, so a later header may reuse its name.
            if (existing >= 0)
                blocks[existing].live = false;
            blocks.append(Block{name, true});
            current = blocks.size() - 1;
            line.kind = LineKind::Header;
            line.name = name;
            // Replaces the index set above: a header belongs to the section it opens, not to the
            // one before it.
            line.section = current;
        } else {
            const int equals = body.indexOf('=');
            if (equals < 0) {
                if (error)
                    *error = parseError(filePath, lineNumber, "'=' character not found in line");
                return false;
            }
            if (equals == 0) {
                if (error)
                    *error = parseError(filePath, lineNumber, "key expected");
                return false;
            }
            line.kind = LineKind::Entry;
            line.name = trimmed(body.left(equals));
            // Splitting at the first "=" leaves later ones in the value: "a = b=c" gives key "a"
            // and value "b=c". Nothing after the "=" is an empty value, not an error.
            line.value = trimmed(body.mid(equals + 1));
            // The same key may occur in different sections; only a repeat within one section, or
            // within the part before the first header, is refused.
            const bool duplicate = current < 0 ? topKeys.contains(line.name) : findEntry(current, line.name) >= 0;
            if (duplicate) {
                if (error)
                    *error = parseError(filePath, lineNumber, "duplicate key name");
                return false;
            }
            if (current < 0)
                topKeys.append(line.name);
        }
        lines.append(line);
    }
    // The file was empty or a single line without a line break, so there was no ending to copy.
    if (newLine.isEmpty())
        newLine = lineEnd();
    return true;
}

QByteArray ProfileFile::lineEnd() const
{
#ifdef Q_OS_WIN
    return QByteArrayLiteral("\r\n");
#else
    return QByteArrayLiteral("\n");
#endif
}

int ProfileFile::findSection(const QByteArray& name) const
{
    for (int i = 0; i < blocks.size(); ++i) {
        // Skips dropped and removed sections, whose names may occur again in `blocks`. At most one
        // live block has a given name.
        if (blocks[i].live && blocks[i].name == name)
            return i;
    }
    return -1;
}

// Finds the header by section index, not by name, since a dropped header can carry the same name.
// A live section keeps its header line, so setValue() and renameSection() use the result without
// checking for -1.
int ProfileFile::headerLine(int section) const
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == LineKind::Header && lines[i].section == section)
            return i;
    }
    return -1;
}

// Searches from the end. The result is -1 for a section without entries, which parse() uses to
// tell an empty section from a real duplicate.
int ProfileFile::lastEntryLine(int section) const
{
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].kind == LineKind::Entry && lines[i].section == section)
            return i;
    }
    return -1;
}

int ProfileFile::findEntry(int section, const QByteArray& key) const
{
    for (int i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind == LineKind::Entry && line.section == section && line.name == key)
            return i;
    }
    return -1;
}

QStringList ProfileFile::sections() const
{
    QStringList names;
    for (const Block& block : blocks) {
        if (block.live)
            names.append(QString::fromUtf8(block.name));
    }
    return names;
}

bool ProfileFile::hasSection(const QString& section) const
{
    return findSection(section.toUtf8()) >= 0;
}

QStringList ProfileFile::keys(const QString& section) const
{
    QStringList names;
    const int s = findSection(section.toUtf8());
    if (s < 0)
        return names;
    for (const Line& line : lines) {
        if (line.kind == LineKind::Entry && line.section == s)
            names.append(QString::fromUtf8(line.name));
    }
    return names;
}

QString ProfileFile::value(const QString& section, const QString& key, const QString& defaultValue) const
{
    const int s = findSection(section.toUtf8());
    // A missing section must not reach findEntry(): index -1 there stands for the lines before the
    // first header, and their entries would be found instead. An existing key with an empty value
    // returns that empty value, not the default.
    const int entry = s < 0 ? -1 : findEntry(s, key.toUtf8());
    return entry < 0 ? defaultValue : QString::fromUtf8(lines[entry].value);
}

bool ProfileFile::contains(const QString& section, const QString& key) const
{
    const int s = findSection(section.toUtf8());
    return s >= 0 && findEntry(s, key.toUtf8()) >= 0;
}

bool ProfileFile::setValue(const QString& section, const QString& key, const QString& value)
{
    // The value is checked as given, before trimming, so "80" followed by a line break is refused
    // rather than shortened. Both checks come before a section is added, so a refusal leaves no
    // empty section behind.
    if (!isAcceptableKey(key) || !isAcceptableValue(value))
        return false;
    const QString stored = normalizedValue(value);
    int s = findSection(section.toUtf8());
    if (s < 0) {
        if (!canAddSection(section))
            return false;
        s = appendSection(section.toUtf8());
    }
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray valueBytes = stored.toUtf8();

    const int entry = findEntry(s, keyBytes);
    if (entry >= 0) {
        // Keep the key as written and its spacing around "=".
        Line& line = lines[entry];
        // The first "=" is the separator, because a key cannot contain one. With "port = 80" and
        // the new value 90, the text up to "=" is kept, then the blank after it, giving "port =
        // 90".
        const int equals = line.text.indexOf('=');
        QByteArray text = line.text.left(equals + 1);
        if (!valueBytes.isEmpty()) {
            int gap = equals + 1;
            while (gap < line.text.size() && isClassicSpace(line.text[gap]))
                ++gap;
            // With no old value, the white space after "=" is only the tail of the line, so the
            // style is taken from the blank before "=": "port =" becomes "port = 90" and "port="
            // becomes "port=90". Setting an empty value leaves the line ending at "=".
            if (!line.value.isEmpty())
                text += line.text.mid(equals + 1, gap - equals - 1);
            else if (equals > 0 && line.text[equals - 1] == ' ')
                text += ' ';
        }
        line.text = text + valueBytes;
        line.value = valueBytes;
        return true;
    }

    Line line;
    line.kind = LineKind::Entry;
    line.name = keyBytes;
    line.value = valueBytes;
    line.text = keyBytes + '=' + valueBytes;
    line.end = newLine;
    line.section = s;
    // The new entry goes below the last one, ahead of any comments that follow it; in a section
    // without entries it goes directly below the header.
    int at = lastEntryLine(s);
    if (at < 0)
        at = headerLine(s);
    // The line above may be the last of a file without a final line break; without this the new
    // entry would be joined to it.
    if (lines[at].end.isEmpty())
        lines[at].end = newLine;
    lines.insert(at + 1, line);
    return true;
}

void ProfileFile::removeKey(const QString& section, const QString& key)
{
    const int s = findSection(section.toUtf8());
    const int entry = s < 0 ? -1 : findEntry(s, key.toUtf8());
    // Only the entry's own line goes. Comments around it and the header stay, even when this was
    // the section's last key; a missing key or section changes nothing.
    if (entry >= 0)
        lines.remove(entry);
}

bool ProfileFile::canAddSection(const QString& name, QString* reason) const
{
    if (!isAcceptableSectionName(name, reason))
        return false;
    // Compared in the stored form, as UTF-8 bytes and with case, so "Office" and "office" can both
    // exist.
    const QByteArray bytes = name.toUtf8();
    if (findSection(bytes) >= 0)
        return refuse(reason, "Подключение с таким названием уже существует");
    // An entry before the first section clashes with a section of its name.
    for (const Line& line : lines) {
        if (line.kind == LineKind::Entry && line.section < 0 && line.name == bytes)
            return refuse(reason, "Название совпадает с параметром в начале файла");
    }
    return true;
}

bool ProfileFile::addSection(const QString& section)
{
    if (!canAddSection(section))
        return false;
    appendSection(section.toUtf8());
    return true;
}

// Adds the section without checking the name, so callers must have passed canAddSection() first.
// Returns the new index into `blocks`.
int ProfileFile::appendSection(const QByteArray& name)
{
    if (!lines.isEmpty()) {
        Line& last = lines.last();
        if (last.end.isEmpty())
            last.end = newLine;
        // Puts one blank line between the sections, unless the file is empty or already ends with
        // one.
        if (!trimmed(last.text).isEmpty()) {
            Line blank;
            blank.end = newLine;
            blank.section = last.section;
            lines.append(blank);
        }
    }
    blocks.append(Block{name, true});
    Line header;
    header.kind = LineKind::Header;
    header.name = name;
    header.text = '[' + name + ']';
    header.end = newLine;
    header.section = blocks.size() - 1;
    lines.append(header);
    return header.section;
}

bool ProfileFile::renameSection(const QString& from, const QString& to)
{
    const QByteArray oldName = from.toUtf8();
    const QByteArray newName = to.toUtf8();
    const int s = findSection(oldName);
    if (s < 0)
        return false;
    // Must come before canAddSection(), which would find the section itself and report its name as
    // taken.
    if (oldName == newName)
        return true;
    if (!canAddSection(to))
        return false;

    Line& header = lines[headerLine(s)];
    const int open = header.text.indexOf('[');
    const int close = header.text.indexOf(']', open);
    // Replaces only what stands between the brackets, so indentation and text after "]" survive: "
    // [ old ] ; x" becomes "  [new] ; x".
    header.text = header.text.left(open + 1) + newName + header.text.mid(close);
    header.name = newName;
    blocks[s].name = newName;

    // Empty headers of the old name that the reader dropped would come back as
    // an empty connection of that name.
    for (int i = lines.size() - 1; i >= 0; --i) {
        // Runs from the end so that a removal does not shift the lines still to be visited. The
        // section just renamed is live and is not touched.
        const Line& line = lines[i];
        if (line.kind == LineKind::Header && !blocks[line.section].live && line.name == oldName)
            lines.remove(i);
    }
    return true;
}

void ProfileFile::removeSection(const QString& section)
{
    const QByteArray name = section.toUtf8();
    const int s = findSection(name);
    if (s < 0)
        return;
    const int first = headerLine(s);
    int last = lastEntryLine(s);
    if (last < 0)
        last = first;
    // For the lines "[a]", "x=1", a blank, "; note", "[b]", the range grows from "x=1" over the
    // blank and stops at the comment, so the first three lines go.
    while (last + 1 < lines.size() && trimmed(lines[last + 1].text).isEmpty())
        ++last;
    lines.remove(first, last - first + 1);
    // Marked instead of removed from `blocks`: taking it out would shift the section indexes
    // stored in the remaining lines.
    blocks[s].live = false;

    // Earlier empty headers of this name were hidden only by the section now gone; left in the
    // file, they would show up as a section of that name at the next load.
    for (int i = lines.size() - 1; i >= 0; --i) {
        const Line& line = lines[i];
        if (line.kind == LineKind::Header && !blocks[line.section].live && line.name == name)
            lines.remove(i);
    }
}

bool ProfileFile::save(QString* error)
{
    if (!loaded) {
        if (error)
            *error = filePath + QString::fromUtf8(": файл не был прочитан без ошибок, он не будет перезаписан");
        return false;
    }
    QByteArray data;
    // Text plus line end gives back the bytes that were read, so only edited or added lines differ
    // from the old file.
    for (const Line& line : lines)
        data += line.text + line.end;

    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = filePath + QLatin1String(": ") + file.errorString();
        return false;
    }
    // The data goes to a temporary file until commit() puts it in place. After a short write
    // commit() is not reached, and the previous file stays as it was.
    if (file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = filePath + QLatin1String(": ") + file.errorString();
        return false;
    }
    return true;
}

bool ProfileFile::isAcceptableSectionName(const QString& name, QString* reason)
{
    if (name.isEmpty())
        return refuse(reason, "Название не может быть пустым");
    // A lone surrogate has no UTF-8 form, so the name would read back changed.
    if (!name.isValidUtf16())
        return refuse(reason, "Название содержит недопустимые символы");
    // Tested before the ends, so a leading tab is reported as a control character, not as a blank.
    if (hasControlCharacter(name))
        return refuse(reason, "Название не может содержать перевод строки и управляющие символы");
    if (hasSpaceAtEnds(name))
        return refuse(reason, "Название не может начинаться или заканчиваться пробелом");
    if (name.contains(QLatin1Char('.')))
        return refuse(reason, "Название не может содержать точку");
    if (name.contains(QLatin1Char(']')))
        return refuse(reason, "Название не может содержать символ \"]\"");
    if (name.startsWith(QLatin1Char('-')))
        return refuse(reason, "Название не может начинаться с символа \"-\"");
    for (QChar c : name) {
        if (QLatin1String("/\\:*?\"<>|").contains(c))
            return refuse(reason, "Название не может содержать символы / \\ : * ? \" < > |");
    }
    if (isWindowsDeviceName(name))
        return refuse(reason, "Название совпадает с именем устройства Windows");
    return true;
}

bool ProfileFile::isAcceptableKey(const QString& key, QString* reason)
{
    if (key.isEmpty())
        return refuse(reason, "Имя параметра не может быть пустым");
    if (!key.isValidUtf16() || hasControlCharacter(key))
        return refuse(reason, "Имя параметра содержит недопустимые символы");
    if (hasSpaceAtEnds(key))
        return refuse(reason, "Имя параметра не может начинаться или заканчиваться пробелом");
    // The reader splits at the first "=", so a key "a=b" would come back as key "a" with a value
    // starting with "b".
    if (key.contains(QLatin1Char('=')) || key.contains(QLatin1Char('.')))
        return refuse(reason, "Имя параметра не может содержать \"=\" или точку");
    // With one of these first, the line would be read as a header or a comment, not as an entry.
    if (key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';')) || key.startsWith(QLatin1Char('#')))
        return refuse(reason, "Имя параметра не может начинаться с \"[\", \";\" или \"#\"");
    return true;
}

bool ProfileFile::isAcceptableValue(const QString& value, QString* reason)
{
    if (!value.isValidUtf16())
        return refuse(reason, "Значение содержит недопустимые символы");
    // Tabs and other control characters are allowed here, unlike in names and keys, since they do
    // not end the line.
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return refuse(reason, "Значение не может содержать перевод строки");
    return true;
}

// The QString counterpart of trimmed(), with the same set of white space. A value of blanks alone
// becomes empty.
QString ProfileFile::normalizedValue(const QString& value)
{
    int first = 0;
    int last = value.size();
    while (first < last && isClassicSpace(value[first]))
        ++first;
    while (last > first && isClassicSpace(value[last - 1]))
        --last;
    return value.mid(first, last - first);
}

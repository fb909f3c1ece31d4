#pragma once

// Texts for standard error. Under systemd the journal reads standard error line by line and holds a
// text without a line end until one comes: there each text ends with one and carries the priority
// prefix of sd-daemon ("<3>" for an error), so the journal shows it at once and at its level.
#include <string>

// True when standard error is the stream the journal reads (JOURNAL_STREAM names its device and
// inode; a stream redirected elsewhere by a child of the service does not match).
bool stderr_is_journal();

// `text` as written to standard error: unchanged, or for the journal each line prefixed with the
// priority ("<3>" error, "<4>" warning) and the whole ended with a line end.
std::string stderr_form(const std::string& text, int priority, bool journal);

constexpr int journal_error = 3;

// Writes an error text to standard error in the form above and flushes it.
void report_to_stderr(const std::string& text);

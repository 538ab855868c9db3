#pragma once
// How a looked-up path-table value becomes a path. Each key has one rule:
// unchanged, standardized, filled, filled and standardized, partly filled, or
// joined to a home folder (docs/paths.md lists the rule of every key).
#include <QString>
#include <QStringList>

namespace cx::PathRules {

// The placeholders a template may hold, filled in order of appearance.
inline const QString kTextPlaceholder = QStringLiteral("%@");
inline const QString kIntPlaceholder = QStringLiteral("%d");
inline const QString kLongPlaceholder = QStringLiteral("%ld");

// Expands a leading "~" (alone or followed by "/") with the process's HOME,
// drops "." components and redundant or trailing "/", and resolves ".."
// lexically. "" stays "".
QString standardize(const QString& path);

// Replaces the placeholders of the template, in order, with the arguments.
// An argument is inserted as it is (a literal "%@" argument leaves a
// placeholder for a later step: the "partly filled" rule). Placeholders left
// over when the arguments run out stay in the result; surplus arguments are
// ignored. Any other "%" text is copied unchanged.
QString fill(const QString& tmpl, const QStringList& args);

// fill() followed by standardize().
QString fillStandardized(const QString& tmpl, const QStringList& args);

// The placeholders of a template in order ("%@", "%d" or "%ld").
QStringList placeholders(const QString& tmpl);

// The "joined" rule: the value as a path relative to the home folder. An
// empty home gives "" (no home, no path).
QString joinToHome(const QString& home, const QString& relative);

}  // namespace cx::PathRules

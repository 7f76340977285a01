#pragma once

#include <QStringList>

#include <cstdio>

namespace quarnel {

/// The command-line updater: reads arguments (the program's name first),
/// does what they ask, and returns the exit status. Needs a running
/// QCoreApplication for its event loop.
int runFlashCommand(const QStringList &arguments, std::FILE *out = stdout, std::FILE *err = stderr);

/// Makes sure descriptors 0-2 are open, so that no file or socket the
/// program opens takes their place. Returns which of standard output and
/// standard error were closed (bit 1 and bit 2): their output is lost.
int reserveStandardDescriptors();

} // namespace quarnel

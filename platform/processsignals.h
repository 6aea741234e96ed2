#pragma once

class QCoreApplication;

// How a long-running tool process (the update service) ends and what it may hold, the same on
// every system.

// The system's stop requests (SIGTERM and SIGINT; on Windows Ctrl+C, Ctrl+Break and closing
// the console) end the event loop of `app`, so that the process shuts down like any other Qt
// program. False when they could not be caught.
bool quitOnStopSignals(QCoreApplication &app);

// The descriptors this process may hold, or -1 when there is no limit to keep under (Windows
// sets no small per-process limit on sockets and files).
int openFileLimit();

// A reader of the standard output that went away does not end the process (SIGPIPE is
// ignored; Windows has no such signal).
void ignoreBrokenPipes();

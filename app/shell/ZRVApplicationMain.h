#pragma once

// The program's entry: runs the application on a GtkApplication whose id is the main bundle's
// identifier, unique on the session bus (a second launch activates the running instance, which
// toggles its panel, and exits). "startup" runs the delegate's launch sequence, "activate" its
// activation, "shutdown" its termination; the application is held, so it keeps running while it
// has no window. SIGTERM and SIGHUP (the session's end) and SIGINT quit it as Quit does, through
// "shutdown". The display's connection lost, the delegate keeps what must outlive the run before
// GDK ends the process (ZRVDisplayLoss.h).
//
// `environment`: what the delegate starts and where (ZRVAppDelegateEnvironment; the program
// passes the defaults).
//
// Failure: the exit status of the GApplication (non-zero when it could not register), and 1 when the
// launch failed (the user was told why in a notice).
// Threads: the main thread; returns when the application quits.

#include "app/shell/ZRVAppDelegate.h"

int ZRVApplicationMain(int argc, char** argv, ZRVAppDelegateEnvironment environment = {});

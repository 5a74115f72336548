#pragma once

namespace stationhub::platform {

// Whether the libraries the programs use may print their own diagnostics on
// standard error (ALSA's "ALSA lib ..." lines, for one): hidden unless a
// program's --verbose shows them, since the program says in its own words what
// came of the failure. One flag for the process, however many modules read it.
void showLibraryDiagnostics(bool shown);
bool libraryDiagnosticsShown();

}  // namespace stationhub::platform

// What the installer asks of the console user's session: the user's home and the main
// screen's resolution.
#pragma once

#include <string>

bool getConsoleUserHomePath(std::string& path);
// GTK reports no device resolution for a screen: the answer here is the customary 72 dpi.
bool getMainScreenResolution(int& x, int& y);
